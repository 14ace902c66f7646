// Task check-ins: every long-running task opens a State under its own name
// and reports on it as it works (OK, Error, Unfinished) and when it ends
// (Exit). The module keeps the latest word of every task in one process-wide
// table and sends the whole table, with process facts, to the service about
// once a minute (SendLoop). It also sends the start-up and shutdown events.
//
//   auto st = hm::agent::health::checkin::StartWithTimeout("getStatus", {});
//   hm::agent::health::checkin::ExitGuard exit(st);   // Exit() on every way out
//   while (auto t = ticks.Recv()) st->CondOk(doOneCycle());
//
// Lock order: a state's own lock, then the module lock. A state's callback
// runs under the state's lock, so it must not report on the same state.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "base/signal.h"
#include "core/ticker.h"
#include "core/ts.h"

namespace hm::api {
class Client;
}

namespace hm::agent::health::checkin {

// The state words, as stored in the task table and sent to the service.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Called with every stored word of a state (see Update for how "Exited" is
// stored), under the state's lock.
using Callback = std::function<void(const std::string& storedWord)>;

// One task's check-in handle. Every report after Exit raises the Fault
// "checkin <word> for exited <name>".
class State {
 public:
  virtual ~State() = default;

  // "OK" when ok, else "Error" with an empty event.
  virtual void CondOk(bool ok) = 0;
  // "Error" with the text as event.
  virtual void Error(std::string_view text) = 0;
  // Closes the check-in: reports "Exited".
  virtual void Exit() = 0;
  // Closes the check-in of a task that a fault is ending: reports "Error",
  // then "Exited". Never throws: a state already closed is logged
  // ("checkin Exit for exited <name>").
  virtual void ExitOnFault() noexcept = 0;
  // The task's current word in the table ("" when it has none).
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  // "OK" with an empty event.
  virtual void Ok() = 0;
  // "OK" from a task that sleeps through its ticks by design while it has
  // nothing to do: until its next report, every check-in stamps its entry
  // with the check-in's own time, as if the task had reported OK on each
  // tick (a report that never moves reads as a stuck task).
  virtual void Idle() { Ok(); }
  // Sets (replaces) the callback; an empty function removes it.
  virtual void Subscribe(Callback cb) = 0;
  // "Unfinished" with the text as event.
  virtual void Unfinished(std::string_view text) = 0;
  // "Warn" with the text as event.
  virtual void Warn(std::string_view text) = 0;
};

// Closes its state when it goes out of scope, on every way out of the task:
// with ExitOnFault when an exception that began after the guard was made is
// unwinding through it (the table shows "Error", then "Exited"), else with
// Exit. Never throws: a state already closed is logged. Counting the
// exceptions in flight at construction lets a guard inside a destructor that
// runs during some other unwinding still tell a normal end.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state)
      : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

// The time-out watch's clock: the monotonic time, and a wait that ends early
// when the state exits or is dropped. Replaced in tests.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits d, or until stop fires; true when stop fired.
  virtual bool Sleep(const Signal& stop, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<WatchClock> SystemWatchClock();

// Stores the process facts and the client that Send uses. Sha is the part
// of buildVersion after its last blank ("" without a blank after the first
// character). Called once at start-up; calling again replaces everything but
// the task table.
void Setup(std::string agentName, std::string version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client);

// Opens a check-in for name and records "Started". With timeout > 0 a watch
// task records "Timeout" (and warns "checkin timeout for <name>", at most
// once a minute) whenever no report came for timeout; the agent's own tasks
// all pass 0.
// The watch holds the state weakly and ends when the state exits or is
// dropped; a callback that raises is logged.
std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout,
                                        std::shared_ptr<WatchClock> clock = SystemWatchClock());

// Replaces name's table entry and returns the stored word: word itself,
// except "Exited", which is stored by the previous word as "ExitedOK" (none,
// "OK", "Started", "ExitedOK"), "ExitedWarn" ("Warn", "ExitedWarn") or
// "Exited" (anything else). Ends an idle mark (see State::Idle).
std::string Update(const std::string& name, std::string_view word, std::string_view event);
// Update, for a report from outside the task (the loop's watchdog): only
// when name has an entry that has not exited; true when it had.
bool UpdateOpen(const std::string& name, std::string_view word, std::string_view event);

// Sends one check-in: the status record stamped now, with every task entry.
// Logs "checkin OK", or INFO "checkin failed with http status <code> <status
// line>" for an answer other than 200, or WARN "checkin failed: <error>".
void Send(uint64_t hostID);

// The schedule's seed: bytes 4..7 of MD5(token + ":" + hostID), big-endian.
uint32_t Seed(std::string_view token, uint64_t hostID);
// When the check-in after one made at now is due: a second within the next
// whole minute (now itself when it is one), fixed by seed and the minute.
ts::Ts NextCheckin(ts::Ts now, uint32_t seed);

// What runs around each check-in, when given: before runs just before it is
// sent, so that it can still add to the table; after, once it has gone.
struct SendHooks {
  std::function<void()> before;
  std::function<void()> after;
};

// The check-in schedule, one tick at a time: a check-in on the first tick,
// then on the first tick at or after each NextCheckin time.
class Schedule {
 public:
  Schedule(std::string_view token, uint64_t hostID, SendHooks hooks = {});
  // One tick at t: after a check-in, the time of the next one (the ticks
  // before it need not wake the task); else nothing.
  std::optional<polytick::TickTime> Tick(polytick::TickTime t);

 private:
  uint64_t hostID_;
  uint32_t seed_;
  SendHooks hooks_;
  std::optional<ts::Ts> next_;
};

// A Schedule over the tick queue until it ends. After each check-in,
// sleepUntil (when given) is told the time of the next one.
void SendLoop(std::string_view token, uint64_t hostID, Chan<polytick::TickTime> ticks,
              const std::function<void(polytick::TickTime)>& sleepUntil = {});

// The agent's check-in task: a Schedule on a "SendLoop" subscription of
// ticker, on the sender thread (CheckinThread), sleeping through the ticks
// between check-ins, with hooks around each check-in (the loop's watchdog
// before, the release of idle memory after).
void GoSendLoop(const std::shared_ptr<polytick::Ticker>& ticker, std::string token, uint64_t hostID,
                SendHooks hooks = {});

// "Agent Startup" event, message "<agentName> starting version <version>".
// Logs "sent agent startup event to API" or "could not send agent startup
// event to API: <error>" (the client's token masked, as in every error
// text logged here).
void SendStartupEvent(const std::shared_ptr<api::Client>& client, uint64_t hostID, std::string_view agentName,
                      std::string_view version);
// "Agent Shutdown" event with the message. Logs "sending shutdown event",
// and "could not send shutdown event: <error>" on failure.
void SendShutdownEvent(const std::shared_ptr<api::Client>& client, uint64_t hostID, std::string_view message);

// What the next check-in would send: the status record with every task
// entry, sorted by name (for tests and diagnostics).
api::AgentStatus Snapshot();

// Test hook only: forgets the status record, the client and every task,
// and goes back to the system clock.
void ResetForTest();
// Test hook only: the wall clock of time stamps (ts::Now by default).
void SetClockForTest(ts::Ts (*now)());

}  // namespace hm::agent::health::checkin
