// The two collectors' parsers: the INFO text that the status collector
// turns into a sample (and restart events and fault observations), and the
// CONFIG GET list that the configuration tracker turns into its settings
// map, change events and snapshots. Each input is a few cycles of one
// collector. Properties: every metric name is "redis.status." followed by
// lower-case letters, digits, '?', '_' and '.'; a snapshot never shows a
// secret setting's value.
//
// Input: NUL-separated parts. Part 0 is option bytes: the first one's low
// bit chooses the collector (0: INFO, 1: CONFIG GET), the others the
// seconds between cycles. INFO: every further part is one cycle's INFO text.
// CONFIG GET: the further parts are the elements of the replies, a part of
// the one byte 0x1d ending one reply and starting the next.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "redis/status.h"
#include "redis/variables.h"

namespace {

using namespace hm;
using namespace std::chrono_literals;
using fuzz::Broken;

constexpr size_t kMaxCycles = 6;

polytick::TickTime At(int64_t unix) { return polytick::TickTime{} + std::chrono::seconds(unix); }

bool MetricNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || c == '_' || c == '.';
}

void Info(const fuzz::Parts& parts, fuzz::Bytes& opt) {
  Chan<telemetry::Sample> samples(kMaxCycles);
  Chan<api::Event> events(64);
  Chan<api::Event> faults(64);
  redis::StatusCollector collector(samples, events, faults, nullptr,
                                   agent::health::checkin::StartWithTimeout("getStatus", 0s),
                                   {.hostID = 7, .now_unix = [] { return int64_t{1700000500}; }});
  int64_t now = 1700000000;
  for (size_t i = 1; i < parts.size() && i <= kMaxCycles; ++i) {
    now += opt.Byte() % 5;
    collector.Process(parts[i], At(now));
    auto sample = samples.TryRecv();
    if (!sample) Broken("cycle {} handed over no sample", i);
    for (const auto& [name, point] : sample->Points) {
      std::string_view n = name.view();
      if (!n.starts_with("redis.status.") || n.size() == 13 || !std::all_of(n.begin(), n.end(), MetricNameChar)) {
        Broken("metric name {:?}", n);
      }
      if (point.Name.view() != n) Broken("metric {:?} stored under {:?}", point.Name, n);
    }
    while (events.TryRecv()) {
    }
    while (faults.TryRecv()) {
    }
  }
}

void Config(const fuzz::Parts& parts, fuzz::Bytes& opt) {
  Chan<api::StringMap> snapshots(kMaxCycles + 1);
  Chan<api::Event> events(1024);
  redis::VariablesTracker tracker(snapshots, events, nullptr,
                                  agent::health::checkin::StartWithTimeout("getVariables", 0s), {.hostID = 7});
  ts::Ts stamp = 1700000000;
  std::vector<std::string> list;
  size_t cycles = 0;
  auto apply = [&] {
    stamp += opt.Byte() % 5;
    tracker.Apply(list, stamp);
    list.clear();
    while (auto snapshot = snapshots.TryRecv()) {
      for (const auto& [name, value] : *snapshot) {
        if (redis::IsSecretSetting(name) && value != "***" && value != "****") {
          Broken("secret setting {:?} shown as {:?}", name, value);
        }
      }
    }
    while (events.TryRecv()) {
    }
  };
  for (size_t i = 1; i < parts.size() && cycles < kMaxCycles; ++i) {
    if (parts[i] == "\x1d") {
      apply();
      ++cycles;
    } else {
      list.emplace_back(parts[i]);
    }
  }
  if (cycles < kMaxCycles) apply();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hm::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hm::fuzz::Parts parts(hm::fuzz::AsText(data, size));
  hm::fuzz::Bytes opt(parts[0]);
  if (opt.Byte() & 1) {
    Config(parts, opt);
  } else {
    Info(parts, opt);
  }
  return 0;
}
