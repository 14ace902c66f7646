// A command the server refuses for good (the agent's user may not run it, or
// the server does not know it: renamed or disabled) is not sent every cycle:
// the refusal is logged once as a warning that says what to grant, the
// command is tried again at growing intervals with one line per try, and
// once it answers, one line says so and it goes back to every cycle.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace hm::redis {

enum class Refusal {
  None,          // anything else: a connection failure, a passing error
  NoPermission,  // NOPERM: an ACL rule keeps the user from it
  Unknown,       // "unknown command": renamed away or never there
};
// How a server error reply refuses a command; None for errors of any other
// kind, whatever their text.
Refusal RefusalOf(const Error& e);

class RefusedCommand {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string task;     // the task's name, as its lines begin
    std::string command;  // as the lines show it: "CONFIG GET"
    std::string grant;    // the ACL rule that allows it: "+config|get"
    Clock::duration first = std::chrono::minutes(1);  // doubling from here
    Clock::duration longest = std::chrono::hours(1);
    // Empty: the steady clock.
    std::function<Clock::time_point()> now;
  };

  explicit RefusedCommand(Options options);

  // Whether to send the command this cycle: always, except while a
  // refusal's next try has not come.
  bool Due() const;
  // The command failed with e. True when that is a refusal for good, which
  // is logged (a warning the first time, one line per later try) and sets
  // the next try; false for any other failure, which the caller handles
  // (while refused, the next try then comes after the same interval).
  bool Failed(const Error& e);
  // The command answered: after a refusal, logs that it works again.
  void Answered();

  bool Refused() const { return refused_; }

 private:
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  Options options_;
  bool refused_ = false;
  Clock::duration interval_{};
  Clock::time_point next_{};
};

}  // namespace hm::redis
