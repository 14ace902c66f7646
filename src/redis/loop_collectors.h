// The status collector and the configuration tracker as periodic tasks on
// the event loop: each tick submits the cycle's commands to a non-blocking
// pool, and the completion ends the cycle through the collector's own steps,
// so that the log lines, events, check-in words and samples are those of the
// threaded collectors. A cycle has a deadline shorter than the period; a
// cycle still under way when the next tick comes makes that tick a dropped
// one, and so does a sample the sample queue has no room for.
//
//   auto collectors = StartLoopCollectors(loop, AsyncPoolOptionsFor(creds), queues, pool, faultRecordQueue);
//   loopThread.Keep(collectors);  // destroyed on the loop, or once it stopped
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "agent/bootstrap/creds.h"
#include "agent/health/checkin.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/loop.h"
#include "base/loop_task.h"
#include "core/telemetry.h"
#include "core/ticker.h"
#include "redis/client/async_pool.h"
#include "redis/client/pool.h"
#include "redis/status.h"
#include "redis/variables.h"

namespace hm::redis {

struct Queues;

// The agent's non-blocking pool for creds, as getDB builds the blocking one:
// the address "host:port" as stored, the dial options on top of base, 3
// idle connections kept, closed after 240 s idle, PING on borrow.
client::AsyncPoolOptions AsyncPoolOptionsFor(const agent::bootstrap::Creds& creds,
                                             const client::DialOptions& base = {});

// How long a cycle may take: the read time-out (none when zero or less),
// never past nine tenths of the period, so that it is over before the next
// tick.
std::chrono::nanoseconds CycleBudget(std::chrono::milliseconds readTimeout, std::chrono::nanoseconds period);

// The queues the two collectors feed.
struct CollectorQueues {
  Chan<telemetry::Sample> samples;
  Chan<api::Event> events;
  Chan<api::Event> fault_records;
  Chan<api::StringMap> variables;
};

// A collector's cycle as one batch on the pool: each tick submits it with
// the cycle's deadline, unless the last one is still under way (the tick is
// then dropped), and its completion ends the cycle. The task opens its
// check-in under the slot's name, and closes it when it is destroyed (as
// one a fault ended, after Abandon); its batch goes with it.
class BatchTask : public LoopTask {
 public:
  ~BatchTask() override;
  void Tick(TickTime t) final;
  void Abandon(const Fault& fault) noexcept final;

 protected:
  BatchTask(TaskSlot& slot, std::shared_ptr<client::AsyncPool> pool, std::chrono::nanoseconds budget);

  // Whether to send the batch this cycle (the collector's own rule).
  virtual bool Due() = 0;
  // The commands and the reply slots, kept by the task.
  virtual std::span<const client::Command> Commands() = 0;
  virtual std::span<client::Reply> Replies() = 0;
  virtual void Finish(client::PoolResult& result, TickTime t) = 0;

  TaskSlot& slot_;
  std::shared_ptr<agent::health::checkin::State> state_;

 private:
  std::shared_ptr<client::AsyncPool> pool_;
  std::chrono::nanoseconds budget_;
  bool abandoned_ = false;
  client::AsyncPool::Call call_;
};

// The "getStatus" task: INFO and INFO commandstats in one batch per tick.
class StatusTask final : public BatchTask {
 public:
  // settings as getStatus takes them; the task makes them never wait, and
  // reads the steady clock of the loop unless they bring one.
  StatusTask(TaskSlot& slot, std::shared_ptr<client::AsyncPool> pool, const CollectorQueues& queues,
             StatusSettings settings, std::chrono::nanoseconds budget);

  StatusCollector& Collector() { return collector_; }

 private:
  bool Due() override { return collector_.Due(); }
  std::span<const client::Command> Commands() override { return StatusCommands(); }
  std::span<client::Reply> Replies() override { return collector_.Replies(); }
  void Finish(client::PoolResult& result, TickTime t) override;

  StatusCollector collector_;
};

// The "getVariables" task: CONFIG GET * per tick.
class VariablesTask final : public BatchTask {
 public:
  VariablesTask(TaskSlot& slot, std::shared_ptr<client::AsyncPool> pool, const CollectorQueues& queues,
                VariablesSettings settings, std::chrono::nanoseconds budget);

  VariablesTracker& Tracker() { return tracker_; }

 private:
  bool Due() override { return tracker_.Due(); }
  std::span<const client::Command> Commands() override { return std::span(&ConfigGetCommand(), 1); }
  std::span<client::Reply> Replies() override { return std::span(&tracker_.ReplySlot(), 1); }
  void Finish(client::PoolResult& result, TickTime t) override;

  VariablesTracker tracker_;
};

struct LoopCollectorsSettings {
  // As getStatus and getVariables take them: info_freq or vars_freq 0 logs
  // that the collector is disabled and starts no task.
  StatusSettings status;
  VariablesSettings variables;
  // The grid of both tasks and the fault rule of their slots.
  TaskSlotOptions slot;
  // When set, what each slot's factory becomes (given the slot's name), e.g.
  // one that reports its dropped ticks to the ticker.
  std::function<TaskSlot::Factory(const std::string& name, TaskSlot::Factory factory)> wrap;
};

// The pool and the two task slots, on one loop. Built and destroyed on the
// loop thread (or while no thread runs the loop).
class LoopCollectors {
 public:
  LoopCollectors(Loop& loop, client::AsyncPoolOptions pool, CollectorQueues queues,
                 LoopCollectorsSettings settings);
  ~LoopCollectors();
  LoopCollectors(const LoopCollectors&) = delete;
  LoopCollectors& operator=(const LoopCollectors&) = delete;

  client::AsyncPool& Pool() const { return *pool_; }
  // Null when that collector is disabled.
  TaskSlot* Status() const { return status_.get(); }
  TaskSlot* Variables() const { return variables_.get(); }

 private:
  std::shared_ptr<client::AsyncPool> pool_;
  std::unique_ptr<TaskSlot> status_;
  std::unique_ptr<TaskSlot> variables_;
};

// What startCollectors starts for the two collectors, on loop instead of
// threads of their own: the process's options (host-id, info-freq,
// vars-freq), the queues q and faultRecordQueue, the fault rule of the
// agent's robust tasks (each fault logged as they log it), the dropped ticks
// of each reported to ticker under its name (registered before this
// returns; null: not reported), and a pool of
// poolOptions whose test PINGs tell the bootstrap's pool (which logs the
// server's state) what they find. The variables uploader is not among them.
//
// Any thread: the collectors are built on the loop (a post); nothing starts
// once the loop has stopped. The result must be destroyed on the loop
// thread or once no thread runs the loop.
std::shared_ptr<void> StartLoopCollectors(Loop& loop, client::AsyncPoolOptions poolOptions, const Queues& q,
                                          std::shared_ptr<client::Pool> pool, Chan<api::Event> faultRecordQueue,
                                          const std::shared_ptr<polytick::Ticker>& ticker = nullptr);

}  // namespace hm::redis
