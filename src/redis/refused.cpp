/*
 * Tells a lasting refusal from other errors and spaces out the tries of a refused command. The
 * caller asks Due before sending and then reports the outcome to Failed or Answered, which move
 * the shared state: refused_, interval_ and next_. Nothing locks that state, so the calls must not
 * overlap.
 */
#include "redis/refused.h"

#include <algorithm>
#include <utility>

#include "base/textform.h"
#include "log/log.h"
#include "redis/client/resp.h"

namespace hm::redis {

Refusal RefusalOf(const Error& e) {
  if (e.kind != client::kServerErrorKind) return Refusal::None;
  // 6.0 to 7.x: "NOPERM this user has no permissions to run the 'config|get'
  // command"; 8.0 and Valkey: "NOPERM User default has no permissions ...".
  if (e.message.starts_with("NOPERM")) return Refusal::NoPermission;
  // Searched for anywhere in the text, unlike NOPERM, since the server puts a code in front: "ERR
  // unknown command".
  if (e.message.find("unknown command") != std::string::npos ||
      e.message.find("unknown subcommand") != std::string::npos) {
    return Refusal::Unknown;
  }
  return Refusal::None;
}

RefusedCommand::RefusedCommand(Options options) : options_(std::move(options)) {}

bool RefusedCommand::Due() const { return !refused_ || now() >= next_; }

bool RefusedCommand::Failed(const Error& e) {
  const Clock::time_point t = now();
  const Refusal refusal = RefusalOf(e);
  if (refusal == Refusal::None) {
    // Whether the command is allowed now is still to be seen.
    if (refused_) next_ = t + interval_;
    return false;
  }
  const auto shown = [](Clock::duration d) {
    return text::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
  };
  if (!refused_) {
    refused_ = true;
    // The cap also holds for the first interval, should first be set above longest.
    interval_ = std::min(options_.first, options_.longest);
    next_ = t + interval_;
    const std::string retry = fmt::format("Trying again in {}, then less and less often, up to every {}",
                                          shown(interval_), shown(options_.longest));
    if (refusal == Refusal::NoPermission) {
      log::Warnf(
          "{}: the server refuses {} to the agent's user ({}); grant the user {}, for example with "
          "ACL SETUSER <user> {}. {}",
          options_.task, options_.command, e.message, options_.grant, options_.grant, retry);
    } else {
      log::Warnf("{}: the server does not know {}: renamed or disabled ({}). {}", options_.task, options_.command,
                 e.message, retry);
    }
    return true;
  }
  // With the defaults the waits run 1, 2, 4, 8, 16 and 32 minutes, then 60, as 64 is over the
  // hour.
  interval_ = std::min(interval_ * 2, options_.longest);
  next_ = t + interval_;
  log::Printf("{}: {} still refused ({}); next try in {}", options_.task, options_.command, e.message,
              shown(interval_));
  return true;
}

void RefusedCommand::Answered() {
  if (!refused_) return;
  // interval_ and next_ may stay as they are: Due ignores next_ while refused_ is false, and the
  // next refusal sets both anew.
  refused_ = false;
  log::Printf("{}: {} answers again; back to every cycle", options_.task, options_.command);
}

}  // namespace hm::redis
