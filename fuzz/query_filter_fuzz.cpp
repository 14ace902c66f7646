// The query filters: the pattern filter (whitelist and blacklist), the
// query identifier reader, and the text rules (disabled texts, the
// whitelist of identifiers, the comment restriction) applied to a fuzzed
// sample. Property: a rule that takes a sample's text away says why.
//
// Input: NUL-separated parts: a flags byte (bit 0: texts disabled, bit 1:
// the sample's identifier whitelisted, bit 2: the sample truncated), the
// whitelist pattern, the blacklist pattern, the comment pattern, a query
// identifier text, and the sample's text.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/samples/query_filter.h"
#include "fuzz_support.h"

namespace {

using namespace hm;
using fuzz::Broken;

// Compiled pattern filters by their patterns: the fuzzer changes the text far more
// often than the patterns.
template <typename T>
class Cache {
 public:
  template <typename Make>
  const Result<T>& Get(const std::string& key, Make make) {
    auto it = items_.find(key);
    if (it == items_.end()) {
      if (items_.size() > 256) items_.clear();
      it = items_.emplace(key, make()).first;
    }
    return it->second;
  }

 private:
  std::map<std::string, Result<T>> items_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* filters = new Cache<agent::samples::PatternFilter>;
  hm::fuzz::Parts parts(hm::fuzz::AsText(data, size));
  const uint8_t flags = hm::fuzz::Bytes(parts[0]).Byte();
  const std::string white(parts[1]), black(parts[2]), comment(parts[3]);
  std::string text(parts[5]);

  const auto& filter =
      filters->Get(white + '\0' + black, [&] { return agent::samples::PatternFilter::New(white, black); });
  if (filter) (void)filter->CanSample(text);

  const auto id = agent::samples::parseQueryID(parts[4]);
  auto whitelist = std::make_shared<agent::samples::SampleTextWhitelist>();
  if (id && flags & 2) whitelist->Set(*id, true);
  // Built afresh for every input, since they hold the whitelist.
  auto applied = agent::samples::TextRules::New(flags & 1, whitelist, comment);
  if (!applied) return 0;

  api::QuerySample sample;
  sample.Query = id.value_or(0);
  sample.Text = text;
  sample.Truncated = flags & 4;
  applied->Apply(sample);
  if (!text.empty() && sample.Text.empty() && sample.TextEmptyReason.empty()) {
    Broken("text {:?} removed without a reason", text);
  }
  if (sample.Text != text && sample.Truncated) Broken("text {:?} changed but still marked truncated", text);
  return 0;
}
