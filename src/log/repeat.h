// A failure that recurs every cycle, logged as it starts, counted while it
// lasts and logged again as it changes or ends, instead of once a cycle:
//
//   Unable to get redis connection from pool: dial tcp 127.0.0.1:6379: connect: connection refused
//   Unable to get redis connection from pool: dial tcp ... (repeated 60 times in the last minute)
//   getStatus: reading Redis INFO again (after 75 failures in 1m15s)
//
// Failures are the same when their keys are. SameWay makes the key of a
// line: every run of decimal digits reads as one, because the numbers in
// error texts (local ports, counts, lengths, times) change from one try to
// the next while the words say what went wrong. The lines logged show the
// latest text in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "log/log.h"

namespace hm::log {

// The key under which RepeatLog::Failed(line) counts a line.
std::string SameWay(std::string_view line);

// One source's failures (one task, one kind of error): not thread-safe; a
// caller shared by threads holds it under its own lock, one per kind of
// error it tells apart.
class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int level = kInfo;  // of every line it writes
    // The longest a failure goes on without a line.
    Clock::duration every = std::chrono::minutes(1);
    // Empty: the steady clock.
    std::function<Clock::time_point()> now;
  };

  explicit RepeatLog(Options options);
  RepeatLog() : RepeatLog(Options{}) {}

  // One more occurrence of a failure, whose line is logged as it is when it
  // is the first (nothing failing, or a failure of another key, whose untold
  // count is logged first), or when it is the only one since a line at least
  // `every` ago. Otherwise it is counted, and once `every` has passed since
  // the last line, the count goes out with this line.
  void Failed(std::string_view line, std::source_location where = std::source_location::current()) {
    Failed(SameWay(line), line, where);
  }
  void Failed(std::string_view key, std::string_view line,
              std::source_location where = std::source_location::current());

  // A cycle without the failure: when one was going on, logs line with how
  // many failures there were since the first and for how long (of whatever
  // keys), and forgets them. True when a failure ended.
  bool Cleared(std::string_view line, std::source_location where = std::source_location::current());

  // Forgets the failure going on, logging its untold count first: for a
  // caller that goes on to log what follows in its own way.
  void Reset(std::source_location where = std::source_location::current());

  // Logs the untold count once it is due, for callers that do not call
  // Failed every cycle.
  void Flush(std::source_location where = std::source_location::current());

  bool Failing() const { return failing_; }

 private:
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
  void emit(std::string_view text, const std::source_location& where) const;
  // Logs the latest line with the count told since the last line.
  void TellUntold(Clock::time_point now, const std::source_location& where);

  Options options_;
  bool failing_ = false;
  std::string key_;
  std::string latest_;       // the latest line of the current key
  uint64_t untold_ = 0;      // occurrences since the last line
  uint64_t failures_ = 0;    // occurrences since the first, of any key
  Clock::time_point lastLine_{};
  Clock::time_point since_{};  // the first occurrence
};

}  // namespace hm::log
