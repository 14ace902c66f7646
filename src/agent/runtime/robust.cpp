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

// Calls fn; the fault it raised, if any.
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

}  // namespace

int Run(const std::function<void()>& fn, const RunOptions& options) {
  RunOptions o = options;
  if (o.RateLimit == 0) o.RateLimit = 1.0;
  if (o.Timeout == nanoseconds::zero()) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = [](const std::string& text) { log::Println(text); };
  if (!o.Now) o.Now = [] { return steady_clock::now(); };

  auto seconds = std::chrono::floor<std::chrono::seconds>(o.Timeout);
  double age = static_cast<double>(seconds.count()) + static_cast<double>((o.Timeout - seconds).count()) / 1e9;
  std::unique_ptr<ewma::MovingAverage> rate = ewma::NewMovingAverage(age);

  steady_clock::time_point last = o.Now();
  int faults = 0;
  bool belowLimit = true;
  bool withinTimeout = true;
  steady_clock::time_point overSince;
  system_clock::time_point overSinceWall;  // the same moment, for the message

  for (;;) {
    std::optional<Fault> fault = CallCatching(fn);
    if (!fault) break;
    ++faults;
    steady_clock::time_point t = o.Now();
    double gap = std::chrono::duration<double>(t - last).count();
    if (gap > 0) {
      rate->Add(1 / gap);
      if (rate->Value() > o.RateLimit) {
        if (belowLimit) {
          overSince = t;
          overSinceWall = system_clock::now();
        }
        withinTimeout = t < overSince + o.Timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    last = t;

    if (!belowLimit && !withinTimeout) {
      throw Fault(fmt::format("giving up after {} errors at {}/sec since {}", faults,
                              text::FormatFloatFixed(rate->Value(), 2), text::FormatTime(overSinceWall)));
    }
    if (o.PrintStack) o.Logger(fmt::format("[robustly] {}\n{}", fault->what(), fault->stack()));
    if (o.RetryDelay > nanoseconds::zero()) std::this_thread::sleep_for(o.RetryDelay);
  }
  return faults;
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
  Go(name, [fn = std::move(fn), options = AgentRunOptions()] { robustly::Run(fn, options); });
}

void GoTicking(std::shared_ptr<polytick::Ticker> ticker, std::string name,
               std::function<void(const polytick::Subscriber&)> fn) {
  // The first subscription is taken here, so the name is registered when
  // this returns; only the task's thread touches it afterwards.
  auto first = std::make_shared<polytick::Subscription>(ticker->Subscribe(name));
  GoRobust(
      [ticker = std::move(ticker), name, fn = std::move(fn), first] {
        polytick::Subscription sub = *first ? std::move(*first) : polytick::Subscription(ticker->Subscribe(name));
        fn(*sub);
      },
      name);
}

}  // namespace hm::agent::runtime
