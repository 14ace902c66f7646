// The start-up sequence that follows option parsing: mandatory options,
// networking, the API client, the configuration exchanged with the service,
// logging, the single-instance lock, the termination handler, the first
// check-in, the settings derived from options, the event loop with the
// shared ticker on it, and the host tag syncer. It runs once on the main task before the agent's other
// tasks exist; what it builds stays for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/samples/ipc.h"
#include "agent/samples/sampleintake.h"
#include "agent/startup/options.h"
#include "agent/startup/termination.h"
#include "config/config.h"

namespace hm::api {
class Client;
namespace secgw {
class Client;
}
}  // namespace hm::api
namespace hm {
class Loop;
}
namespace hm::polytick {
class Ticker;
}
namespace hm::agent::report::tags {
class Syncer;
}
namespace hm::agent::runtime {
class LoopThread;
}

namespace hm::agent::startup {

// Start-up and shutdown meet here. The exit cleanup may run at any moment,
// also while start-up is still creating what it would have to stop; each
// step that creates something the cleanup stops runs through the gate, and
// once the cleanup has closed the gate no such step runs any more, so the
// cleanup sees everything that exists and nothing appears behind its back.
class ShutdownGate {
 public:
  // Runs step unless shutdown has begun (the gate is held meanwhile, so a
  // closing cleanup waits for the step). False when the step did not run.
  bool Run(const std::function<void()>& step);
  // Marks shutdown begun, after any step under way has finished.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// The handle of the IPC link to the capture agent, once it exists: the
// exit cleanup ends the link through it. Written once, read once, from
// different tasks.
class CtsCloser {
 public:
  void Store(samples::LinkSignals link);
  // Without a link: returns at once. With one: asks it to end and waits
  // until it has.
  void Close();

 private:
  std::atomic<std::shared_ptr<const samples::LinkSignals>> v_;
};
std::shared_ptr<CtsCloser> NewCtsCloser();

// The gate of the process.
ShutdownGate& ProcessGate();

// Blocks the calling task for the rest of the process's life: what the main
// task does once shutdown has begun, or when it has nothing left to do.
[[noreturn]] void WaitForever();

// The exit hook: set by the agent's entry before configuration, handed to
// the termination handler at its start.
void SetExitHook(ExitCleanup cleanup);
const ExitCleanup& ExitHook();

// What start-up leaves behind for the entry and the tasks; read-only once
// start-up has returned (except through the objects' own calls).
struct Runtime {
  std::shared_ptr<api::Client> client;
  std::shared_ptr<polytick::Ticker> ticker;  // null until the ticker starts
  // The loop that drives the ticker and runs the periodic tasks, on its
  // thread: started with the ticker.
  std::shared_ptr<runtime::LoopThread> loop;
  std::shared_ptr<report::tags::Syncer> syncer;
  std::shared_ptr<api::secgw::Client> gateway;  // null without security-gateway
  samples::Sampling sampling;
};
Runtime& ProcessRuntime();
// The shared ticker once it exists, else null. Safe from any thread.
std::shared_ptr<polytick::Ticker> SharedTicker();
// The loop's thread once it exists (with the ticker), else null. Safe from
// any thread.
std::shared_ptr<runtime::LoopThread> SharedLoop();

// Start-up on the parsed options, step by step in its fixed order.
// Ends the process with codes 1, 3, 4, 5 or 7 on the errors they stand for.
void RunStartSequence(config::Config& cfg, Options& opts);

// --- Single steps, for the entry and for tests ---

// Limits the process's threads, present and future, to one CPU of those it
// may run on (the last one of its allowed set), so that the agent's tasks
// never run in parallel and never compete with the server for more than one
// core; operators still choose the allowed set (taskset, CPUAffinity).
// Every thread also gets the batch scheduling policy, so that waking one
// never preempts the running thread (another agent task, or the server).
// Returns the CPU chosen, or -1 when the affinity could not be read or set.
int PinToOneCpu();

// The configuration report: every option's current text, its source and
// its sensitivity; the value of a sensitive option is "<sensitive>".
std::map<std::string, api::ConfigElem> ConfigReport(const config::CurrentOptions& current);

// The sample settings in order: the sample-text whitelist, the binding, the digest
// length, the tag deny list, the digest patterns, the comment restriction
// (which forces disable-sampling-text on), the sampling announcement (with
// the gateway client) and the sample filter, which land in rt.sampling and
// rt.gateway. A binding with a namespace, or a pattern that does not
// compile, is fatal (exit code 1).
void ApplySampleSettings(Runtime& rt, Options& opts);

// Gives back the idle pages of the heap and of the program's and libraries'
// files (the once-a-minute work's, or start-up's), logged at debug level.
// Any thread; it reads /proc/self/smaps (about a millisecond).
void ReleaseIdleMemory();

// Gives back the pages only start-up touched (release; by default
// ReleaseIdleMemory) 10 s
// from now and again 60 s after that: on loop as a one-shot timer, or with
// no loop on a thread of its own. Any thread.
void ReleaseStartupMemoryLater(Loop* loop, std::function<void()> release = {});

// Column-strip and protect regular expressions; a pattern that
// does not compile is fatal (exit code 1).
void ApplyDigestPatterns(const Options& opts);

// The log output chosen by log-type; fatal (exit code 1) for
// "syslog" and unknown values, and when the log file cannot be opened.
void ApplyLogType(const config::Config& cfg, const Options& opts);

}  // namespace hm::agent::startup
