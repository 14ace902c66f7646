// The agent's wiring: the process-wide queues between its tasks, the
// objects that let shutdown wait for each stage, the order in which the
// tasks start, and the exit cleanup that the termination handler runs to
// shut the pipeline down in order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/bootstrap/creds.h"
#include "agent/health/features.h"
#include "agent/report/varsupload.h"
#include "agent/runtime/atomic_bool.h"
#include "agent/samples/sampleintake.h"
#include "agent/startup/startup.h"
#include "agent/startup/termination.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/signal.h"
#include "core/telemetry.h"
#include "redis/client/pool.h"

namespace hm::polytick {
class Ticker;
}
namespace hm::agent::runtime {
class LoopThread;
}

namespace hm::redis {

inline constexpr size_t kSampleQueueCapacity = 400;
inline constexpr size_t kEventQueueCapacity = 40;
inline constexpr size_t kFaultQueueCapacity = 5;

// The queues that connect the tasks, created once before anything runs.
struct Queues {
  std::shared_ptr<agent::runtime::AtomicBool> highAlert;
  Chan<telemetry::Sample> sampleQueue;          // closed by the exit cleanup
  agent::samples::SampleQueue querySampleQueue;  // closed by the exit cleanup
  agent::report::VarsQueue variablesQueue;        // never closed
  Chan<api::Event> eventQueue;                 // never closed
};
Queues NewQueues();
// The process's queues (made on first use).
Queues& ProcessQueues();

// What the exit cleanup waits on.
struct ShutdownSync {
  // Holds one token while no aggregator sender runs.
  Chan<int> senderExitToken{1};
  // Closed by the exit cleanup: the connection bootstrap stops retrying.
  Signal stopConnecting;
  // Closed as soon as the connection bootstrap has returned.
  Signal connectDone;
  std::shared_ptr<agent::startup::CtsCloser> cts = agent::startup::NewCtsCloser();
  // Whether the bootstrap was started; written through the gate.
  bool connecting = false;
  agent::startup::ShutdownGate* gate = &agent::startup::ProcessGate();
  // The shared ticker, or null while it does not exist yet.
  std::function<std::shared_ptr<polytick::Ticker>()> ticker = agent::startup::SharedTicker;
  // The loop's thread, or null while it does not exist yet.
  std::function<std::shared_ptr<agent::runtime::LoopThread>()> loop = agent::startup::SharedLoop;
};
// A new set with the sender's token in place.
std::shared_ptr<ShutdownSync> NewShutdownSync();

// The exit cleanup over sync and queues. It closes the gate first, so that
// start-up creates nothing more, then stops what exists in order: the IPC
// link (on a side task), the ticker and the loop, the bootstrap, the sample
// queue once every periodic producer has gone, the sender, the query-sample
// queue once the link has ended, and waits for the bootstrap. What does not exist yet
// is skipped, and the progress slot says so.
agent::startup::ExitCleanup MakeExitCleanup(std::shared_ptr<ShutdownSync> sync, Queues queues);

struct Wired {
  agent::health::features::AgentFeatures features;
  Chan<api::Event> faultRecordQueue;  // to the fault tracker's recorder
};
// The tasks that need no database (features, check-ins, self-metrics on the
// loop, the aggregator sender, events, faults, the IPC link and the sample
// upload), started on the process's runtime and options. Returns at once; the entry
// runs it through the gate.
Wired WireTasks(const Queues& queues, ShutdownSync& sync);

// Connects to the server until a pool works or shutdown stops the
// bootstrap (null then), and closes connectDone. Does nothing (null) once
// shutdown has begun. found, when given, receives the credentials that
// worked.
std::shared_ptr<client::Pool> ConnectStage(ShutdownSync& sync, const Wired& wired,
                                           agent::bootstrap::Creds* found = nullptr);

// The agent's main task after the signals are taken: configures, starts the
// tasks, connects, starts the collectors, and waits for ever. version and
// buildVersion are fixed when the program is built.
[[noreturn]] void AgentMain(const std::string& version, const std::string& buildVersion);

}  // namespace hm::redis
