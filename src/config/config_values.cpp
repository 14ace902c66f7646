#include "config/config_values.h"

namespace hm::config {

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) pieces.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // Tested before assign, so text such as "" or ",," fails and leaves the old list in place.
  if (pieces.empty()) return Fail("empty list");
  assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += (*this)[i];
  }
  return out;
}

namespace detail {

Status NumberError(const Error& e) {
  if (e.cause == Cause::OutOfRange) return Fail("value out of range");
  return Fail("parse error");
}

Status DurationValue::Set(std::string_view text) {
  auto d = text::ParseDuration(text);
  if (!d) return std::unexpected(d.error());
  v_ = *d;
  return {};
}

}  // namespace detail
}  // namespace hm::config
