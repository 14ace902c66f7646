// The status collector: once per tick it reads INFO (with the per-command
// statistics) from the server, turns the reply into one sample of
// redis.status.* metrics, reports restarts as events, feeds the fault
// detector and hands the sample to the aggregator sender.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/faults/faultdetector.h"
#include "agent/health/checkin.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "core/telemetry.h"
#include "core/ticker.h"
#include "log/repeat.h"
#include "redis/client/conn.h"
#include "redis/client/pool.h"
#include "redis/refused.h"

namespace hm::redis {

// Where a collector takes its connection from each cycle.
using ConnSource = std::function<Result<client::PooledConn>()>;
ConnSource FromPool(std::shared_ptr<client::Pool> pool);

// INFO and INFO commandstats on one connection, as one text into out: a
// plain INFO leaves the per-command section out. Fails when either command
// fails or answers anything but text. The replies are read into the
// caller's Replies: kept from one cycle to the next, they and out are reused
// and allocate nothing once they have held the largest reply. On failure
// neither holds a meaningful value.
Status FetchInfo(client::Conn& conn, std::array<client::Reply, 2>& replies, std::string& out);
// The two commands FetchInfo sends, in one pipeline.
const std::array<client::Command, 2>& StatusCommands();
// Their replies as FetchInfo checks and joins them.
Status InfoOf(std::span<const client::Reply, 2> replies, std::string& out);

// Turns INFO text into specimens. A server gives the same keys in the same
// order cycle after cycle, so the parser remembers what each line's key
// came to last time (its metric names and type letter): a line whose key
// is unchanged costs one compare instead of a table lookup and a name
// build. A parse allocates only what the sample keeps.
class InfoParser {
 public:
  InfoParser();

  // Adds a specimen to out for every table field and every "cmdstat_" line
  // that parses, and returns the uptime read ("uptime_in_seconds", 0 when
  // absent or not a number). nowUnix is the wall clock that
  // rdb_secs_since_last_save is measured against. Unparseable values are
  // skipped with the debug line "variable <key> <error>".
  int64_t Parse(std::string_view reply, int64_t nowUnix, telemetry::Sample& out);

 private:
  // What a key line is reported as.
  enum class Kind : char { None, Uptime, LastSave, Value, Command };
  struct Line {
    std::string key;
    Kind kind = Kind::None;
    char letter = 0;
    std::string name;    // the metric name; a command's ".tput" one
    std::string second;  // a command's ".time_us" name
  };

  // Fills line for key.
  void Learn(std::string_view key, Line& line) const;
  static void put(telemetry::Sample& out, std::string_view name, double value, char type);
  static void AddCommand(const Line& line, std::string_view value, telemetry::Sample& out);

  // The type letter of a table field, 0 for any other key.
  char LetterOf(std::string_view key) const;

  // The field table, open-addressed: a key seen for the first time is
  // looked up, and a flat table with a cheap hash makes that a probe or two.
  struct Field {
    std::string_view name;
    char letter = 0;
  };
  std::array<Field, 128> fields_{};
  // The last reply's key lines, in order.
  std::vector<Line> lines_;
};

struct StatusSettings {
  uint64_t hostID = 0;  // option host-id
  int info_freq = 1;    // option info-freq; 0 disables the collector
  // Wall-clock Unix seconds; empty: the system clock.
  std::function<int64_t()> now_unix;
  // What repeated failures and refused INFO are timed by; empty: the steady
  // clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // On an event loop nothing waits: the sample, the events and the fault
  // events go only where there is room now. A sample the sample queue has
  // no room for is dropped and told to sample_dropped (its tick counts as
  // dropped).
  bool never_wait = false;
  std::function<void()> sample_dropped;
};

// One collector's state across cycles. Cycle does one tick's work, so that
// tests can drive it without a task. A failure that repeats from cycle to
// cycle is logged as it starts, then once a minute with its count, and once
// when it ends; INFO refused for good (NOPERM, unknown) is tried again at
// growing intervals instead of every cycle, the check-in reporting Error
// meanwhile.
class StatusCollector {
 public:
  StatusCollector(Chan<telemetry::Sample> sampleQueue, Chan<api::Event> eventQueue,
                  Chan<api::Event> faultRecordQueue, ConnSource conns,
                  std::shared_ptr<agent::health::checkin::State> state, StatusSettings settings);

  void Cycle(polytick::TickTime t);
  // The part of a cycle after a successful fetch: sample, restart check,
  // fault hook, hand-over and check-in report.
  void Process(std::string_view info, polytick::TickTime t);

  // Cycle in its steps, for a task that sends StatusCommands() itself (on
  // an event loop). Whether INFO is due this cycle: not while a refusal's
  // next try has not come (the check-in then reports Error, and the cycle
  // is over).
  bool Due();
  // The cycle's end when no connection could be had, or the commands
  // failed.
  void NoConnection(const Error& e);
  void Failed(const Error& e);
  // The cycle's end once the replies are in Replies(): checked, then
  // processed.
  void Fetched(polytick::TickTime t);
  // Where the replies go, kept from cycle to cycle.
  std::span<client::Reply> Replies() { return replies_; }

  // The detector fed every cycle with (command rate, instantaneous ops/s).
  agent::faults::FaultDetector& Detector() { return detector_; }

 private:
  // Cycle's success flag.
  bool ForwardFaults(bool faultInProgress, telemetry::Sample& sample);

  Chan<telemetry::Sample> sampleQueue_;
  Chan<api::Event> eventQueue_;
  Chan<api::Event> faultRecordQueue_;
  ConnSource conns_;
  std::shared_ptr<agent::health::checkin::State> state_;
  StatusSettings settings_;
  InfoParser parser_;
  agent::faults::FaultDetector detector_;
  std::optional<client::PooledConn> conn_;
  log::RepeatLog failures_;
  RefusedCommand infoRefused_;
  // The last cycle's replies and INFO text, kept so that their storage is
  // reused.
  std::array<client::Reply, 2> replies_;
  std::string info_;
  int64_t prevUptime_ = 0;
  double prevTotal_ = 0;
  ts::Ts prevTs_ = 0;
};

// The "getStatus" task's work: one cycle per tick until the tick queue ends;
// returns at once, logging "show status sampling is disabled", when
// info-freq is 0.
void getStatus(Chan<telemetry::Sample> sampleQueue, Chan<api::Event> eventQueue, Chan<api::Event> faultRecordQueue,
               Chan<polytick::TickTime> ticks, ConnSource conns,
               std::shared_ptr<agent::health::checkin::State> state, StatusSettings settings);

}  // namespace hm::redis
