/*
 * Runs two collectors as tasks on one event loop, sharing a single non-blocking pool.
 * StartLoopCollectors gathers the settings on the calling thread and posts the building of
 * LoopCollectors to the loop, which makes a slot for each collector that is switched on. The
 * slot's factory makes the task; from then on Tick submits a batch and the completion lands in
 * Finish, which hands the outcome to the collector or tracker. OnLoop adapts the settings on the
 * way, so that they ask for no waiting on the loop's thread.
 */
#include "redis/loop_collectors.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/runtime/loop_thread.h"
#include "agent/runtime/robust.h"
#include "agent/startup/options.h"
#include "log/log.h"
#include "redis/agent_main.h"
#include "redis/getdb.h"

namespace hm::redis {

namespace {

using std::chrono::nanoseconds;

std::function<std::chrono::steady_clock::time_point()> LoopSteadyClock(Loop& loop) {
  return [&loop] { return loop.Clock().MonoNow(); };
}

// A sample_dropped set by the caller is replaced: a lost sample counts on the slot, in the same
// tally as a tick that Tick skips. A steady_now from the caller is kept. The slot is held by
// reference and must outlive the collector.
StatusSettings OnLoop(StatusSettings s, TaskSlot& slot) {
  s.never_wait = true;
  s.sample_dropped = [&slot] { slot.CountDropped(); };
  if (!s.steady_now) s.steady_now = LoopSteadyClock(slot.GetLoop());
  return s;
}

VariablesSettings OnLoop(VariablesSettings s, TaskSlot& slot) {
  s.never_wait = true;
  if (!s.steady_now) s.steady_now = LoopSteadyClock(slot.GetLoop());
  return s;
}

// Opens the check-in of a collector that is switched off, says so, and
// closes it, as its threaded task does.
void Disabled(const std::string& name, std::string_view line) {
  auto st = agent::health::checkin::StartWithTimeout(name, {});
  log::Println(line);
  st->Exit();
}

}  // namespace

client::AsyncPoolOptions AsyncPoolOptionsFor(const agent::bootstrap::Creds& creds,
                                             const client::DialOptions& base) {
  client::AsyncPoolOptions o;
  o.address = agent::bootstrap::CredValue(creds, agent::bootstrap::kCredHost) + ":" +
              agent::bootstrap::CredValue(creds, agent::bootstrap::kCredPort);
  o.dial = DialOptionsFor(creds, base);
  o.max_idle = kMaxIdle;
  o.idle_timeout = kIdleTimeout;
  o.test_on_borrow = true;
  return o;
}

nanoseconds CycleBudget(std::chrono::milliseconds readTimeout, nanoseconds period) {
  // Integer division: a period of 1 s gives a cap of 900 ms, so a read time-out of 30 s is cut to
  // 900 ms, while one of 500 ms stays as it is.
  const nanoseconds cap = period - period / 10;
  if (readTimeout <= std::chrono::milliseconds::zero()) return cap;
  return std::min<nanoseconds>(readTimeout, cap);
}

// ---- one batch a cycle ----

BatchTask::BatchTask(TaskSlot& slot, std::shared_ptr<client::AsyncPool> pool, nanoseconds budget)
    : slot_(slot),
      state_(agent::health::checkin::StartWithTimeout(slot.Name(), {})),
      pool_(std::move(pool)),
      budget_(budget) {}

BatchTask::~BatchTask() {
  // The completion captured this, so the batch is cancelled before the object's members go.
  call_.Cancel();
  // After Abandon the check-in has already ended through ExitOnFault, so it must not be closed a
  // second time.
  if (!abandoned_) state_->Exit();
}

void BatchTask::Tick(TickTime t) {
  // This comes before Due: a tick that finds the last batch under way counts as dropped even if
  // the collector would have sat it out.
  if (call_.Pending()) {
    slot_.CountDropped();
    return;
  }
  if (!Due()) return;
  // Counted from now, not from t, so a tick that runs late still gets its whole budget.
  const MonoTime deadline = slot_.GetLoop().Clock().MonoNow() + budget_;
  // The batch works on spans, so the reply slots can serve just one batch at a time, which the
  // Pending check ensures. Capturing t lets Finish work with the tick's time, not the time the
  // answer came.
  call_ = pool_->Submit({.commands = Commands(), .replies = Replies(), .deadline = deadline},
                        slot_.Guard([this, t](client::PoolResult& r) { Finish(r, t); }));
}

void BatchTask::Abandon(const Fault&) noexcept {
  abandoned_ = true;
  state_->ExitOnFault();
}

// The base is built first, so state_ is already open when the collector takes it: both share one
// check-in.
StatusTask::StatusTask(TaskSlot& slot, std::shared_ptr<client::AsyncPool> pool, const CollectorQueues& queues,
                       StatusSettings settings, nanoseconds budget)
    : BatchTask(slot, std::move(pool), budget),
      collector_(queues.samples, queues.events, queues.fault_records, nullptr, state_,
                 OnLoop(std::move(settings), slot)) {}

void StatusTask::Finish(client::PoolResult& r, TickTime t) {
  // No replies are passed on: the batch was given the collector's own slots through Replies.
  if (r.status) return collector_.Fetched(t);
  if (r.no_connection) return collector_.NoConnection(r.status.error());
  collector_.Failed(r.status.error());
}

VariablesTask::VariablesTask(TaskSlot& slot, std::shared_ptr<client::AsyncPool> pool,
                             const CollectorQueues& queues, VariablesSettings settings, nanoseconds budget)
    : BatchTask(slot, std::move(pool), budget),
      tracker_(queues.variables, queues.events, nullptr, state_, OnLoop(std::move(settings), slot)) {}

void VariablesTask::Finish(client::PoolResult& r, TickTime t) {
  const ts::Ts stamp = ts::FromTime(t);
  if (r.status) return tracker_.Fetched(stamp);
  if (r.no_connection) return tracker_.NoConnection(r.status.error(), stamp);
  tracker_.Failed(r.status.error(), stamp);
}

// ---- both ----

namespace {

// The slot of a collector's task; none, with the threaded task's line, when
// the collector is switched off.
template <typename Task, typename Settings>
std::unique_ptr<TaskSlot> SlotOf(Loop& loop, const std::string& name, bool enabled, std::string_view offLine,
                                 std::shared_ptr<client::AsyncPool> pool, const CollectorQueues& queues,
                                 const Settings& settings, nanoseconds budget, const LoopCollectorsSettings& all) {
  if (!enabled) {
    Disabled(name, offLine);
    return nullptr;
  }
  // Holds copies and hands them on without moving them out, so the factory can be called again to
  // build a fresh task.
  TaskSlot::Factory factory = [pool = std::move(pool), queues, settings, budget](TaskSlot& slot) {
    return std::make_unique<Task>(slot, pool, queues, settings, budget);
  };
  if (all.wrap) factory = all.wrap(name, std::move(factory));
  return std::make_unique<TaskSlot>(loop, name, std::move(factory), all.slot);
}

}  // namespace

LoopCollectors::LoopCollectors(Loop& loop, client::AsyncPoolOptions pool, CollectorQueues queues,
                               LoopCollectorsSettings settings) {
  // Read before the next line moves pool away.
  const nanoseconds budget = CycleBudget(pool.dial.read_timeout, settings.slot.period);
  pool_ = std::make_shared<client::AsyncPool>(loop, std::move(pool));
  status_ =
      SlotOf<StatusTask>(loop, "getStatus", settings.status.info_freq != 0, "show status sampling is disabled",
                         pool_, queues, settings.status, budget, settings);
  variables_ =
      SlotOf<VariablesTask>(loop, "getVariables", settings.variables.vars_freq != 0, "getVariables is disabled",
                            pool_, queues, settings.variables, budget, settings);
}

LoopCollectors::~LoopCollectors() {
  variables_.reset();
  status_.reset();
}

std::shared_ptr<void> StartLoopCollectors(Loop& loop, client::AsyncPoolOptions poolOptions, const Queues& q,
                                          std::shared_ptr<client::Pool> pool, Chan<api::Event> faultRecordQueue,
                                          const std::shared_ptr<polytick::Ticker>& ticker) {
  const agent::startup::Options& o = agent::startup::GlobalOptions();
  // What the post builds from, held by the result: a post that a stopping
  // loop never runs must not keep the registrations, and with them the
  // ticker's finish, for ever.
  struct Started {
    LoopCollectorsSettings settings;
    std::unique_ptr<LoopCollectors> collectors;  // goes first
  };
  auto started = std::make_shared<Started>();
  LoopCollectorsSettings& settings = started->settings;
  settings.status = StatusSettings{.hostID = o.host_id, .info_freq = o.info_freq};
  settings.variables = VariablesSettings{.hostID = o.host_id, .vars_freq = o.vars_freq};
  settings.slot = agent::runtime::AgentSlotOptions();
  if (ticker) {
    // Registers just the collectors SlotOf will start, since wrap isn't called for one that is
    // switched off. The keys must equal the names the LoopCollectors constructor gives its slots:
    // at() throws for a missing one.
    std::map<std::string, std::shared_ptr<agent::runtime::DropReport>> reports;
    if (o.info_freq != 0) reports["getStatus"] = agent::runtime::RegisterDrops(ticker, "getStatus");
    if (o.vars_freq != 0) reports["getVariables"] = agent::runtime::RegisterDrops(ticker, "getVariables");
    settings.wrap = [reports](const std::string& name, TaskSlot::Factory factory) {
      return agent::runtime::ReportingDrops(reports.at(name), std::move(factory));
    };
  }
  if (pool) poolOptions.note_server_state = [pool](client::ServerState s) { pool->NoteServerState(s); };
  CollectorQueues queues{q.sampleQueue, q.eventQueue, std::move(faultRecordQueue), q.variablesQueue};

  // If the caller drops the result before the post runs, lock gives null and nothing is built.
  loop.Post("startCollectors", [weak = std::weak_ptr<Started>(started), &loop, poolOptions, queues] {
    std::shared_ptr<Started> s = weak.lock();
    if (!s) return;
    s->collectors = std::make_unique<LoopCollectors>(loop, poolOptions, queues, s->settings);
    s->settings.wrap = nullptr;  // what the slots need, they hold
  });
  return started;
}

}  // namespace hm::redis
