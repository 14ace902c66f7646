/*
 * Reruns a function until it returns normally or its faults come too fast for too long.
 * CallCatching turns what the function throws into a Fault, FaultRule weighs it against a moving
 * average of the fault rate, and Run loops over the two on the calling thread. GoRobust moves that
 * loop to a thread of its own with the agent's options, and GoTicking hands a ticker subscription
 * to each run.
 */
#include "agent/runtime/robust.h"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/runtime/ewma.h"
#include "base/error.h"
#include "base/textform.h"
#include "base/thread.h"
#include "log/log.h"

namespace hm::agent::runtime::robustly {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

}  // namespace

std::optional<Fault> CallCatching(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (const Fault& f) {
    return f;
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault("unknown exception");
  }
}

FaultRule::FaultRule(const RunOptions& options) : options_(options) {
  RunOptions& o = options_;
  if (o.RateLimit == 0) o.RateLimit = 1.0;
  if (o.Timeout == nanoseconds::zero()) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = [](const std::string& text) { log::Println(text); };
  if (!o.Now) o.Now = [] { return steady_clock::now(); };

  auto seconds = std::chrono::floor<std::chrono::seconds>(o.Timeout);
  // Timeout in seconds, fraction included: 1.5 s gives 1 + 500000000 / 1e9 = 1.5.
  double age = static_cast<double>(seconds.count()) + static_cast<double>((o.Timeout - seconds).count()) / 1e9;
  rate_ = ewma::NewMovingAverage(age);
  // The first fault's gap is measured from here, which needs o.Now filled in above.
  last_ = o.Now();
}

FaultRule::~FaultRule() = default;

void FaultRule::Caught(const Fault& fault) {
  const RunOptions& o = options_;
  ++faults_;
  steady_clock::time_point t = o.Now();
  double gap = std::chrono::duration<double>(t - last_).count();
  // Faults 0.25 s apart add a rate of 4 per second. A zero gap has no rate: the fault is counted,
  // but the average and both flags stay as they were.
  if (gap > 0) {
    rate_->Add(1 / gap);
    if (rate_->Value() > o.RateLimit) {
      // Set only on the crossing. With Timeout 5 s and a crossing at 10 s, a fault at 14 s is
      // tolerated and one at 15 s gives up, unless the average has meanwhile dropped to RateLimit
      // or below, which ends the period.
      if (belowLimit_) {
        overSince_ = t;
        overSinceWall_ = system_clock::now();
      }
      withinTimeout_ = t < overSince_ + o.Timeout;
      belowLimit_ = false;
    } else {
      belowLimit_ = true;
    }
  }
  last_ = t;

  if (!belowLimit_ && !withinTimeout_) {
    throw Fault(fmt::format("giving up after {} errors at {}/sec since {}", faults_,
                            text::FormatFloatFixed(rate_->Value(), 2), text::FormatTime(overSinceWall_)));
  }
  if (o.PrintStack) o.Logger(fmt::format("[robustly] {}\n{}", fault.what(), fault.stack()));
}

int Run(const std::function<void()>& fn, const RunOptions& options) {
  FaultRule rule(options);
  for (;;) {
    std::optional<Fault> fault = CallCatching(fn);
    if (!fault) break;
    rule.Caught(*fault);
    if (rule.RetryDelay() > nanoseconds::zero()) std::this_thread::sleep_for(rule.RetryDelay());
  }
  return rule.Faults();
}

}  // namespace hm::agent::runtime::robustly

namespace hm::agent::runtime {

robustly::RunOptions& AgentRunOptions() {
  static robustly::RunOptions* options = new robustly::RunOptions{
      .RateLimit = 1.0,
      .Timeout = std::chrono::seconds(5),
      .RetryDelay = {},
      .PrintStack = true,
      .Logger = [](const std::string& text) { log::Warnln(text); },
      .Now = {},
  };
  return *options;
}

void GoRobust(std::function<void()> fn, std::string_view name) {
  // The options are copied here, so later changes to the shared record don't reach this task.
  Go(name, [fn = std::move(fn), options = AgentRunOptions()] { robustly::Run(fn, options); });
}

void GoTicking(std::shared_ptr<polytick::Ticker> ticker, std::string name,
               std::function<void(const polytick::Subscriber&)> fn) {
  // The first subscription is taken here, so the name is registered when
  // this returns; only the task's thread touches it afterwards.
  auto first = std::make_shared<polytick::Subscription>(ticker->Subscribe(name));
  GoRobust(
      [ticker = std::move(ticker), name, fn = std::move(fn), first] {
        // Captures are const in this lambda, so the shared pointer is what lets the first run move
        // the subscription out.
        polytick::Subscription sub = *first ? std::move(*first) : polytick::Subscription(ticker->Subscribe(name));
        fn(*sub);
      },
      name);
}

}  // namespace hm::agent::runtime
