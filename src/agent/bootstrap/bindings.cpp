#include "agent/bootstrap/bindings.h"

#include <algorithm>

#include "log/log.h"
#include "net/address.h"

namespace hm::agent::bootstrap {
namespace {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    parts.emplace_back(s.substr(start, at - start));
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

}  // namespace

std::vector<std::string> sanitizedBinds(const std::vector<std::string>& items, bool resolve) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (resolve) {
      auto found = net::GetOrResolveBindStr(item);
      if (found.empty()) return {};
      out.insert(out.end(), found.begin(), found.end());
    } else {
      std::string bind = net::GetBindStr(item);
      if (bind.empty()) return {};
      out.push_back(std::move(bind));
    }
  }
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings result;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    auto parts = Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || !parts[1].ends_with(')')) {
      return std::nullopt;
    }
    result.ns = parts[0];
    list = text.substr(parts[0].size() + 2, parts[1].size() - 1);
  }
  result.bind = sanitizedBinds(Split(list, ","), resolve);
  if (result.bind.empty()) return std::nullopt;
  return result;
}

void NormalizeBindingOption(std::string& binding) {
  if (binding.empty()) return;
  auto parsed = ParseBindings(binding, false);
  if (!parsed) return;
  if (!parsed->ns.empty()) log::Fatalln("invalid binding namespace", binding);
  std::string joined;
  for (const auto& item : parsed->bind) {
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  binding = std::move(joined);
}

}  // namespace hm::agent::bootstrap
