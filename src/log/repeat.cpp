/*
 * Condenses a stream of failure reports into a few log lines. Failed either logs a report or adds
 * it to untold_, and TellUntold later pays that count out with the latest text and restarts the
 * interval. Cleared ends the run with its total, while Reset ends it without one. The state
 * advances even when the level suppresses the lines, since only emit tests it.
 */
#include "log/repeat.h"

#include <utility>

#include "base/textform.h"

namespace hm::log {

namespace {

// A span of the log in whole seconds, as "the last minute" reads it.
std::string SpanText(RepeatLog::Clock::duration d) {
  const auto seconds = std::chrono::round<std::chrono::seconds>(d);
  // Rounding lets 60.3 s still read as "minute".
  if (seconds == std::chrono::minutes(1)) return "minute";
  return text::FormatDuration(seconds);
}

}  // namespace

std::string SameWay(std::string_view line) {
  std::string key;
  key.reserve(line.size());
  bool inNumber = false;
  for (char c : line) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit)
      key.push_back(c);
    else if (!inNumber)
      key.push_back('#');
    inNumber = digit;
  }
  return key;
}

RepeatLog::RepeatLog(Options options) : options_(std::move(options)) {}

void RepeatLog::emit(std::string_view text, const std::source_location& where) const {
  // The text is passed as an argument, so braces in an error message are not parsed as a format.
  if (Enabled(options_.level)) detail::EmitFormat(options_.level, where, "{}", fmt::make_format_args(text));
}

void RepeatLog::TellUntold(Clock::time_point now, const std::source_location& where) {
  const std::string times = untold_ == 1 ? "once" : fmt::format("{} times", untold_);
  emit(fmt::format("{} (repeated {} in the last {})", latest_, times, SpanText(now - lastLine_)), where);
  untold_ = 0;
  lastLine_ = now;
}

void RepeatLog::Failed(std::string_view key, std::string_view line, std::source_location where) {
  const Clock::time_point t = now();
  if (failing_ && key == key_) {
    ++failures_;
    ++untold_;
    latest_.assign(line);
    // With one failure a second and a one-minute interval, the first is logged, the next 59 return
    // here, and the one at 60 s reports 60 times.
    if (t - lastLine_ < options_.every) return;
    if (untold_ > 1) {
      TellUntold(t, where);
      return;
    }
    // Quiet since the last line: this one stands alone.
    untold_ = 0;
  } else {
    // Must come before key_ and latest_ are overwritten, as it prints the old line. failures_ and
    // since_ carry on across a change of key.
    if (failing_ && untold_ > 0) TellUntold(t, where);
    if (!failing_) {
      failing_ = true;
      failures_ = 0;
      since_ = t;
    }
    ++failures_;
    key_.assign(key);
    latest_.assign(line);
    untold_ = 0;
  }
  lastLine_ = t;
  emit(line, where);
}

bool RepeatLog::Cleared(std::string_view line, std::source_location where) {
  if (!failing_) return false;
  const std::string times = failures_ == 1 ? "1 failure" : fmt::format("{} failures", failures_);
  emit(fmt::format("{} (after {} in {})", line, times,
                   text::FormatDuration(std::chrono::round<std::chrono::seconds>(now() - since_))),
       where);
  failing_ = false;
  // The pending count needs no line of its own, since failures_ already includes it.
  untold_ = 0;
  return true;
}

void RepeatLog::Reset(std::source_location where) {
  if (failing_ && untold_ > 0) TellUntold(now(), where);
  failing_ = false;
  untold_ = 0;
}

void RepeatLog::Flush(std::source_location where) {
  if (!failing_ || untold_ == 0) return;
  const Clock::time_point t = now();
  if (t - lastLine_ >= options_.every) TellUntold(t, where);
}

}  // namespace hm::log
