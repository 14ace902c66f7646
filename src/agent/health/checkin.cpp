/*
 * Keeps the latest reported word of each named task in one mutex-guarded table and sends that
 * table to the API on a schedule spread by host. A report goes through a state object, which
 * refuses it once exited, and on to update(), which replaces the table entry; the state's callback
 * then gets the stored word. Schedule decides on each tick whether a check-in is due, and Send
 * copies the table under the module lock but makes the network call without it. Setup has to come
 * before the first Send, which otherwise finds no client and just logs a warning.
 */
#include "agent/health/checkin.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "agent/health/sender_thread.h"
#include "api/client.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/textform.h"
#include "base/thread.h"
#include "core/md5.h"
#include "core/telemetry.h"
#include "log/log.h"

namespace hm::agent::health::checkin {

namespace {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

// The process-wide check-in state. Never destroyed: detached tasks may
// still report while the process ends.
struct Module {
  std::mutex mu;
  api::AgentStatus status;                                      // guarded by mu
  std::unordered_map<std::string, api::AgentTaskStatus> tasks;  // guarded by mu
  // Tasks asleep by design whose last report was Idle: stamped by every
  // check-in until their next report.
  std::unordered_set<std::string> idle;  // guarded by mu
  std::shared_ptr<api::Client> client;                          // guarded by mu
  std::string agent_name;                                       // guarded by mu
};

// Built on first use, which the language guarantees to happen once even when several threads
// arrive together.
Module& module() {
  static Module* m = new Module;
  return *m;
}

// The source of time stamps, held as a function pointer so that a test can swap it. It is atomic
// because other threads may read it during the swap.
std::atomic<ts::Ts (*)()> wallClock{&ts::Now};
ts::Ts ClockNow() { return wallClock.load()(); }

// Replaces or creates the entry and sets or clears the idle mark under one lock, so a check-in
// cannot see the new entry with the old mark.
std::string update(const std::string& name, std::string_view word, std::string_view event, bool idle) {
  const ts::Ts now = ClockNow();
  Module& m = module();
  std::lock_guard lock(m.mu);
  std::string stored(word);
  auto it = m.tasks.find(name);
  // The final word should still tell how the task was doing. Warn followed by Exited is stored as
  // ExitedWarn, and a second Exited keeps ExitedWarn; after Error, Timeout or Unfinished the plain
  // word stays.
  if (word == kExited) {
    // This view points into the table entry, so it may be used only until the entry is replaced
    // below.
    std::string_view previous = it == m.tasks.end() ? kOK : std::string_view(it->second.Status);
    if (previous == kOK || previous == kStarted || previous == kExitedOK) {
      stored = kExitedOK;
    } else if (previous == kWarn || previous == kExitedWarn) {
      stored = kExitedWarn;
    }
  }
  api::AgentTaskStatus entry{name, stored, std::string(event), now};
  if (it == m.tasks.end()) {
    m.tasks.emplace(name, std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  if (idle) {
    m.idle.insert(name);
  } else {
    m.idle.erase(name);
  }
  return stored;
}

// The entries as a check-in at time t sends them.
std::vector<api::AgentTaskStatus> TasksLocked(const Module& m, ts::Ts t) {
  std::vector<api::AgentTaskStatus> tasks;
  tasks.reserve(m.tasks.size());
  for (const auto& [name, task] : m.tasks) {
    tasks.push_back(task);
    // Only the copy gets the check-in's time; the table keeps the time of the real report.
    if (m.idle.contains(name)) tasks.back().Ts = t;
  }
  // The hash table has no fixed order, so sorting is what gives successive check-ins the same one.
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return tasks;
}

class SystemClock final : public WatchClock {
 public:
  Steady::time_point Now() override { return Steady::now(); }
  bool Sleep(const Signal& stop, nanoseconds d) override { return stop.WaitFor(d); }
};

// One task's handle on the table. mux_ covers the exit check, the table update and the callback as
// a single step, so a subscriber gets the words of this handle in the order they were stored.
class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(std::string name, std::shared_ptr<WatchClock> clock)
      : name_(std::move(name)), clock_(std::move(clock)) {}
  // Ends the time-out watch of a state dropped without Exit.
  ~CheckinState() override { ended_.Close(); }

  void CondOk(bool ok) override {
    if (ok) {
      setState(kOK, "");
    } else {
      setState(kError, "");
    }
  }
  void Error(std::string_view text) override { setState(kError, text); }
  void Ok() override { setState(kOK, ""); }
  void Idle() override {
    std::lock_guard lock(mux_);
    SetStateLocked(kOK, "", /*idle=*/true);
  }
  void Unfinished(std::string_view text) override { setState(kUnfinished, text); }
  void Warn(std::string_view text) override { setState(kWarn, text); }
  void Exit() override { setState(kExited, ""); }

  void ExitOnFault() noexcept override {
    try {
      // The lock is held over both reports so that no other report on this state can come between
      // them. Error has to come first: Exited straight after OK would be stored as ExitedOK and
      // hide the fault.
      std::lock_guard lock(mux_);
      if (exited_) {
        log::Warnln("checkin Exit for exited", name_);
        return;
      }
      SetStateLocked(kError, "");
      SetStateLocked(kExited, "");
    } catch (const std::exception& e) {
      log::Warnln("checkin Exit of", name_, "failed:", e.what());
    } catch (...) {
      log::Warnln("checkin Exit of", name_, "failed");
    }
  }

  std::string Get() const override {
    // Takes the module lock and not mux_, so a callback, which already runs under mux_, can call
    // it.
    Module& m = module();
    std::lock_guard lock(m.mu);
    auto it = m.tasks.find(name_);
    return it == m.tasks.end() ? std::string() : it->second.Status;
  }

  const std::string& Name() const override { return name_; }

  void Subscribe(Callback cb) override {
    std::lock_guard lock(mux_);
    cb_ = std::move(cb);
  }

  // Starts the time-out watch on a task of its own. The watch holds the
  // state weakly: it ends when the state exits or is dropped.
  void StartWatch(nanoseconds timeout) {
    {
      std::lock_guard lock(mux_);
      // Must be set before the watch starts, because WatchPass dereferences lastTs_ without a
      // check. Having a value also tells SetStateLocked to keep it up to date.
      lastTs_ = clock_->Now();
    }
    // The task captures its own copies of the signal and the clock, so it can sleep without
    // keeping the state alive.
    Go("checkinWatch", [weak = weak_from_this(), ended = ended_, clock = clock_, timeout] {
      Watch watch{timeout};
      while (!clock->Sleep(ended, watch.wait)) {
        // The strong reference lasts for one pass and is gone before the next sleep. Held any
        // longer, it would keep a dropped state from being destroyed and the watch from ending.
        std::shared_ptr<CheckinState> self = weak.lock();
        if (!self || !self->WatchPass(watch)) return;
      }
    });
  }

 private:
  // What the watch carries from one pass to the next.
  struct Watch {
    nanoseconds timeout;
    nanoseconds wait = timeout;
    bool timed_out = false;
    std::optional<Steady::time_point> last_warning;
  };

  void setState(std::string_view word, std::string_view event) {
    std::lock_guard lock(mux_);
    SetStateLocked(word, event);
  }

  // The common path of this state's own reports; the caller holds mux_. The table is updated
  // before the callback runs, so a callback that looks there finds the word it was given.
  void SetStateLocked(std::string_view word, std::string_view event, bool idle = false) {
    if (exited_) throw Fault(fmt::format("checkin {} for exited {}", word, name_));
    std::string stored = update(name_, word, event, idle);
    if (lastTs_) lastTs_ = clock_->Now();
    if (word == kExited) {
      // Marked as exited before the callback runs, so the state stays closed even if the callback
      // throws.
      exited_ = true;
      ended_.Close();
    }
    if (cb_) cb_(stored);
  }

  // One look after the watch's sleep; false once the state has exited.
  bool WatchPass(Watch& w) {
    std::lock_guard lock(mux_);
    if (exited_) return false;
    const Steady::time_point now = clock_->Now();
    const nanoseconds elapsed = now - *lastTs_;
    // A report came during the sleep, so wait just for the rest. With a time-out of 60 s and a
    // report at 20 s, the pass at 60 s sees 40 s elapsed and sleeps 20 s more, waking when the
    // report is exactly 60 s old.
    if (elapsed < w.timeout) {
      w.timed_out = false;
      w.wait = w.timeout - elapsed;
      return true;
    }
    if (!w.timed_out) {
      // Goes to the table directly and not through SetStateLocked, which would move lastTs_ and
      // make the time-out itself count as a report. It is stored once per silent spell, so the
      // entry keeps the time at which the spell was noticed.
      std::string stored = Update(name_, kTimeout, "");
      // The watch has nobody above it to catch a faulting callback.
      try {
        if (cb_) cb_(stored);
      } catch (const std::exception& e) {
        log::Warnln("checkin timeout callback of", name_, "failed:", e.what());
      } catch (...) {
        log::Warnln("checkin timeout callback of", name_, "failed");
      }
    }
    w.timed_out = true;
    // last_warning outlives a recovery, so a task that keeps stalling and coming back is held to
    // the same limit. With a 10 s time-out, about every sixth silent pass warns.
    if (!w.last_warning || now - *w.last_warning >= std::chrono::minutes(1)) {
      log::Warnln("checkin timeout for", name_);
      w.last_warning = now;
    }
    w.wait = w.timeout;
    return true;
  }

  const std::string name_;
  const std::shared_ptr<WatchClock> clock_;
  Signal ended_;  // closed on Exit and when the state is dropped
  std::mutex mux_;
  std::optional<Steady::time_point> lastTs_;  // guarded by mux_; only with a time-out
  Callback cb_;                               // guarded by mux_
  bool exited_ = false;                       // guarded by mux_
};

}  // namespace

std::shared_ptr<WatchClock> SystemWatchClock() {
  static const std::shared_ptr<WatchClock> clock = std::make_shared<SystemClock>();
  return clock;
}

ExitGuard::~ExitGuard() {
  if (!state_) return;
  // More exceptions in flight than at construction means that one is unwinding through this guard.
  // A guard made while one was already in flight starts at 1 and takes the fault path only at 2.
  if (std::uncaught_exceptions() > uncaught_) {
    state_->ExitOnFault();
    return;
  }
  // Exit throws when the state is already closed, and an exception leaving a destructor would
  // terminate the process.
  try {
    state_->Exit();
  } catch (const std::exception& e) {
    log::Warnln(e.what());  // "checkin Exited for exited <name>"
  } catch (...) {
    log::Warnln("checkin Exit of", state_->Name(), "failed");
  }
}

void Setup(std::string agentName, std::string version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client) {
  std::string sha;
  size_t blank = buildVersion.rfind(' ');
  // "v5 abc" gives "abc". A blank in first place does not count, and one in last place gives an
  // empty Sha.
  if (blank != std::string_view::npos && blank > 0) sha = std::string(buildVersion.substr(blank + 1));
  const ts::Ts now = ClockNow();
  Module& m = module();
  std::lock_guard lock(m.mu);
  m.status = api::AgentStatus{};
  m.status.Pid = ::getpid();
  m.status.Version = std::move(version);
  m.status.Started = now;
  m.status.Sha = std::move(sha);
  m.status.Ts = now;
  m.client = std::move(client);
  m.agent_name = std::move(agentName);
}

std::shared_ptr<State> StartWithTimeout(std::string name, nanoseconds timeout, std::shared_ptr<WatchClock> clock) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<CheckinState>(name, std::move(clock));
  // Recorded before the watch starts, so that "Started" cannot overwrite a "Timeout". It goes
  // straight to the table, since nobody can have subscribed to the state yet.
  Update(name, kStarted, "");
  if (timeout > nanoseconds::zero()) state->StartWatch(timeout);
  return state;
}

std::string Update(const std::string& name, std::string_view word, std::string_view event) {
  return update(name, word, event, false);
}

bool UpdateOpen(const std::string& name, std::string_view word, std::string_view event) {
  const ts::Ts now = ClockNow();
  Module& m = module();
  std::lock_guard lock(m.mu);
  auto it = m.tasks.find(name);
  // The prefix test covers all three stored exit words: "Exited", "ExitedOK" and "ExitedWarn".
  if (it == m.tasks.end() || it->second.Status.starts_with(kExited)) return false;
  // Stores the word as given, without the exit mapping of update(). The state object is not
  // involved: its callback does not run and its time-out clock does not move.
  it->second = api::AgentTaskStatus{name, std::string(word), std::string(event), now};
  m.idle.erase(name);
  return true;
}

void Send(uint64_t hostID) {
  api::AgentStatus status;
  std::shared_ptr<api::Client> client;
  std::string agentName;
  {
    // Everything the request needs is copied inside this block. Holding the lock over the network
    // call would block each reporting task for as long as the API takes to answer.
    Module& m = module();
    std::lock_guard lock(m.mu);
    m.status.Ts = ClockNow();
    status = m.status;
    status.Tasks = TasksLocked(m, m.status.Ts);
    client = m.client;
    agentName = m.agent_name;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client");
    return;
  }
  api::Outcome out = client->Agents.CheckIn(hostID, agentName, status);
  // The status is looked at first, so an outcome with both a non-200 response and an error is
  // logged by its status alone.
  if (out.response && out.response->status_code != 200) {
    log::Println("checkin failed with http status", out.response->status_code, out.response->Status);
  } else if (out.error) {
    log::Warnln("checkin failed:", *out.error);
  } else {
    log::Println("checkin OK");
  }
}

uint32_t Seed(std::string_view token, uint64_t hostID) {
  const std::string text = fmt::format("{}:{}", token, hostID);
  const Md5Digest digest = Md5(text);
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as a signed
  // int would overflow. Bytes 12 34 56 78 (hex) give 0x12345678.
  return (uint32_t{digest[4]} << 24) | (uint32_t{digest[5]} << 16) | (uint32_t{digest[6]} << 8) |
         uint32_t{digest[7]};
}

// Rounding up first puts the next check-in in a later minute unless now is itself a whole one: 130
// becomes 180, and the second is then picked from the minute starting there. The seed differs by
// host, which spreads the hosts over the minute.
ts::Ts NextCheckin(ts::Ts now, uint32_t seed) { return ts::RandomlyWithinNext(ts::Ceil(now, 60), 60, seed); }

Schedule::Schedule(std::string_view token, uint64_t hostID, SendHooks hooks)
    : hostID_(hostID), seed_(Seed(token, hostID)), hooks_(std::move(hooks)) {}

std::optional<polytick::TickTime> Schedule::Tick(polytick::TickTime t) {
  // Checked even though the caller may skip ticks, so an early tick does no harm.
  if (next_ && ts::FromTime(t) < *next_) return std::nullopt;
  if (hooks_.before) hooks_.before();
  Send(hostID_);
  if (hooks_.after) hooks_.after();
  // Counted from the time after the send and not from t, so a slow request does not leave a due
  // time that has already passed. If a hook or Send throws, next_ keeps its old value and the next
  // tick tries again.
  next_ = NextCheckin(ts::Now(), seed_);
  log::Debugln("\tCheckin done! Go again at", text::FormatTime(ts::Time(*next_)));
  return ts::Time(*next_);
}

void SendLoop(std::string_view token, uint64_t hostID, Chan<polytick::TickTime> ticks,
              const std::function<void(polytick::TickTime)>& sleepUntil) {
  Schedule schedule(token, hostID);
  // Recv gives an empty result once the queue has ended, and that ends the loop.
  while (auto tick = ticks.Recv()) {
    std::optional<polytick::TickTime> next = schedule.Tick(*tick);
    if (next && sleepUntil) sleepUntil(*next);
  }
}

namespace {

class SendLoopTask final : public TickTask {
 public:
  SendLoopTask(const polytick::Subscriber& sub, std::string_view token, uint64_t hostID, SendHooks hooks)
      : sub_(sub), schedule_(token, hostID, std::move(hooks)) {}
  void Tick(polytick::TickTime t) override {
    if (std::optional<polytick::TickTime> next = schedule_.Tick(t)) sub_.SkipUntil(*next);
  }

 private:
  polytick::Subscriber sub_;
  Schedule schedule_;
};

}  // namespace

void GoSendLoop(const std::shared_ptr<polytick::Ticker>& ticker, std::string token, uint64_t hostID,
                SendHooks hooks) {
  CheckinThread().Go(ticker, "SendLoop",
                     [token = std::move(token), hostID,
                      hooks = std::move(hooks)](const polytick::Subscriber& sub) -> std::unique_ptr<TickTask> {
                       // The hooks are copied, not moved, so the factory still has them if it is
                       // called again.
                       return std::make_unique<SendLoopTask>(sub, token, hostID, hooks);
                     });
}

namespace {

// Sends one agent event; the error, if it failed.
std::optional<hm::Error> SendEvent(const std::shared_ptr<api::Client>& client, uint64_t hostID, std::string type,
                                   std::string message) {
  if (!client) return hm::Error("no API client");
  api::Event event;
  event.Start = ts::Now();
  event.UUID = telemetry::Rand();
  event.Host = hostID;
  event.Type = std::move(type);
  event.Level = "info";
  event.Message = std::move(message);
  return client->Events.Create(event).error;
}

// An error's text as the log may show it. The transport already hides URL
// passwords; the token is masked here too, should a text ever quote what
// was sent.
std::string MaskedError(const std::shared_ptr<api::Client>& client, const hm::Error& err) {
  std::string text = err.message;
  if (!client) return text;
  const auto auth = client->Headers().find("Authorization");
  if (auth == client->Headers().end()) return text;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view token =
      std::string_view(auth->second).substr(auth->second.starts_with(kBearer) ? kBearer.size() : 0);
  // An empty search text matches at any position, so without this return the loop below would
  // insert markers without end.
  if (token.empty()) return text;
  for (size_t at = 0; (at = text.find(token, at)) != std::string::npos;) {
    text.replace(at, token.size(), "<sensitive>");
    // Continues behind the inserted marker. Otherwise a token that occurs within the marker itself
    // would be found and replaced again and again.
    at += std::string_view("<sensitive>").size();
  }
  return text;
}

}  // namespace

void SendStartupEvent(const std::shared_ptr<api::Client>& client, uint64_t hostID, std::string_view agentName,
                      std::string_view version) {
  auto err = SendEvent(client, hostID, "Agent Startup", fmt::format("{} starting version {}", agentName, version));
  if (err) {
    log::Println("could not send agent startup event to API:", MaskedError(client, *err));
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(const std::shared_ptr<api::Client>& client, uint64_t hostID, std::string_view message) {
  log::Println("sending shutdown event");
  auto err = SendEvent(client, hostID, "Agent Shutdown", std::string(message));
  if (err) log::Println("could not send shutdown event:", MaskedError(client, *err));
}

api::AgentStatus Snapshot() {
  Module& m = module();
  std::lock_guard lock(m.mu);
  api::AgentStatus status = m.status;
  // Idle entries get the current time here, while the record's own Ts stays that of the last
  // check-in, or of Setup before the first one.
  status.Tasks = TasksLocked(m, ClockNow());
  return status;
}

void ResetForTest() {
  Module& m = module();
  std::lock_guard lock(m.mu);
  m.status = api::AgentStatus{};
  m.tasks.clear();
  m.idle.clear();
  m.client.reset();
  m.agent_name.clear();
  wallClock = &ts::Now;
}

void SetClockForTest(ts::Ts (*now)()) { wallClock = now; }

}  // namespace hm::agent::health::checkin
