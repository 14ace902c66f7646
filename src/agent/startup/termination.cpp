#include "agent/startup/termination.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "agent/health/checkin.h"
#include "base/error.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/textform.h"
#include "base/thread.h"
#include "core/signals.h"
#include "log/log.h"

namespace hm::agent::startup {

void ProgressSlot::Set(std::string text) {
  SetFormatter([text = std::move(text)] { return text; });
}

void ProgressSlot::SetFormatter(std::function<std::string()> textForm) {
  auto value = std::make_shared<const std::function<std::string()>>(std::move(textForm));
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

std::string ProgressSlot::String() const {
  std::shared_ptr<const std::function<std::string()>> value;
  {
    std::lock_guard lock(mu_);
    value = value_;
  }
  if (!value || !*value) return std::string(text::kNil);
  return (*value)();
}

namespace {

// What the cleanup task leaves for the handler; clean and faulted are
// written before done is closed and read only after.
struct CleanupRun {
  ProgressSlot progress;
  bool clean = false;
  bool faulted = false;
  Signal done;
};

void RunCleanup(const ExitCleanup& cleanup, int signo, CleanupRun& run) {
  try {
    run.clean = cleanup(signo, run.progress);
  } catch (const Fault& f) {
    run.faulted = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", f.what(), f.stack());
  } catch (const std::exception& e) {
    run.faulted = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", e.what(), Fault(e.what()).stack());
  } catch (...) {
    run.faulted = true;
    log::Printf("EXIT CLEANUP PANIC: {}\n{}", "unknown exception", Fault("").stack());
  }
}

}  // namespace

void HandleTermination(int signo, const std::shared_ptr<api::Client>& client, uint64_t hostID,
                       const std::string& agentName, const std::string& version, const ExitCleanup& cleanup,
                       const TerminationOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.budget;
  const std::function<void()> exit = options.exit ? options.exit : [] { std::_Exit(0); };
  Signal handled;
  Go("exitWatchdog", [handled, exit, limit = options.budget + options.grace] {
    if (!handled.WaitFor(limit)) exit();
  });
  const std::string signalText = signals::SignalText(signo);

  Signal eventDone;
  Go("shutdownEvent",
     [client, hostID, eventDone,
      message = fmt::format("{} {} stopped: signal received ({})", agentName, version, signalText)] {
       health::checkin::SendShutdownEvent(client, hostID, message);
       eventDone.Close();
     });

  auto run = std::make_shared<CleanupRun>();
  if (cleanup) {
    Go("exitCleanup", [run, cleanup, signo] {
      RunCleanup(cleanup, signo, *run);
      run->done.Close();
    });
  }
  const Signal budgetOver = options.budget_over ? options.budget_over(eventDone, run->done) : Signal();

  std::string eventStatus = "[event:timeout]";
  std::string cleanupStatus;
  bool eventPending = true;
  bool cleanupPending = static_cast<bool>(cleanup);
  auto eventSent = [&] {
    eventStatus = "[event:sent]";
    eventPending = false;
  };
  auto cleanupEnded = [&] {
    cleanupStatus = run->faulted ? "[extra:panic]" : run->clean ? "[extra:clean]" : "[extra:dirty]";
    cleanupPending = false;
  };
  while (eventPending || cleanupPending) {
    Select select;
    if (eventPending) select.OnSignal(eventDone, eventSent);
    if (cleanupPending) select.OnSignal(run->done, cleanupEnded);
    bool budgetEnded = false;
    if (options.budget_over) {
      select.OnSignal(budgetOver, [&] { budgetEnded = true; }).Wait();
    } else {
      budgetEnded = select.Until(deadline) == Select::kTimeout;
    }
    if (!budgetEnded) continue;
    if (eventPending && eventDone.WaitFor(std::chrono::nanoseconds::zero())) eventSent();
    if (cleanupPending && run->done.WaitFor(std::chrono::nanoseconds::zero())) cleanupEnded();
    if (cleanupPending) {
      std::string progress;
      try {
        progress = run->progress.String();
      } catch (...) {
        progress = "panic";
      }
      cleanupStatus = "[extra:timeout:" + progress + "]";
    }
    break;
  }

  log::Println(agentName, "version", version, "exiting on", signalText, eventStatus, cleanupStatus);
  handled.Close();
  exit();
}

void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t hostID, std::string agentName,
                           std::string version, ExitCleanup cleanup, TerminationOptions options) {
  signals::HandleStandardSignals(
      [&](int signo) { HandleTermination(signo, client, hostID, agentName, version, cleanup, options); });
}

void StartTerminationHandler(std::shared_ptr<api::Client> client, uint64_t hostID, std::string agentName,
                             std::string version, ExitCleanup cleanup, TerminationOptions options) {
  signals::StartHandlingStandardSignals([client = std::move(client), hostID, agentName = std::move(agentName),
                                         version = std::move(version), cleanup = std::move(cleanup),
                                         options = std::move(options)](int signo) {
    HandleTermination(signo, client, hostID, agentName, version, cleanup, options);
  });
}

}  // namespace hm::agent::startup
