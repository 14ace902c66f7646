// The agent's wiring and its exit cleanup.
#include "redis/agent_main.h"

#include "agent/bootstrap/bootstrap.h"
#include "agent/faults/faulttracker.h"
#include "agent/health/checkin.h"
#include "agent/health/features.h"
#include "agent/health/loop_watchdog.h"
#include "agent/health/selfmetrics.h"
#include "agent/report/eventreporter.h"
#include "agent/report/report_thread.h"
#include "agent/report/varsupload.h"
#include "agent/runtime/fatal.h"
#include "agent/runtime/loop_thread.h"
#include "agent/runtime/robust.h"
#include "agent/samples/ipc.h"
#include "agent/samples/sampleupload.h"
#include "agent/startup/options.h"
#include "agent/startup/startup.h"
#include "aggregator/uri.h"
#include "base/thread.h"
#include "config/config.h"
#include "core/ticker.h"
#include "log/log.h"
#include "redis/driver.h"
#include "redis/loop_collectors.h"
#include "redis/status.h"
#include "redis/variables.h"

namespace hm::redis {

// The struct is handed around by value, in task captures and to the exit cleanup, so its members
// have to work as handles: a close through one copy must reach the others.
Queues NewQueues() {
  Queues q;
  q.highAlert = agent::runtime::NewAtomicBool();
  q.sampleQueue = Chan<telemetry::Sample>(kSampleQueueCapacity);
  q.querySampleQueue = agent::samples::NewSampleQueue();
  q.variablesQueue = agent::report::NewVarsCh();
  q.eventQueue = Chan<api::Event>(kEventQueueCapacity);
  return q;
}

// Built at the first call and not deleted, so threads still running while static objects are
// destroyed can go on using the queues.
Queues& ProcessQueues() {
  static auto* queues = new Queues(NewQueues());
  return *queues;
}

std::shared_ptr<ShutdownSync> NewShutdownSync() {
  auto sync = std::make_shared<ShutdownSync>();
  // The token is put in ahead of time so that the cleanup's Recv returns even when the process
  // exits before any sender was started.
  sync->senderExitToken.TrySend(1);
  return sync;
}

// Builds the hook that shuts the agent down in order of dependence: producers stop first, then the
// queue they feed is closed, then its consumer is waited for. The hook shares ownership of sync
// and holds its own copy of the queues, since it may run at any moment after AgentMain installs
// it, also before there is a ticker or loop. progress is set ahead of the waits to tell which step
// the cleanup is in.
agent::startup::ExitCleanup MakeExitCleanup(std::shared_ptr<ShutdownSync> sync, Queues queues) {
  return [sync = std::move(sync), queues = std::move(queues)](int, agent::startup::ProgressSlot& progress) {
    // From here on start-up creates nothing the steps below would miss.
    sync->gate->Close();
    // Read after the gate is closed: ConnectStage sets the flag inside the gate, so an earlier
    // read could miss a connection attempt that starts just afterwards.
    const bool connecting = sync->connecting;
    const std::shared_ptr<polytick::Ticker> ticker = sync->ticker();
    const std::shared_ptr<agent::runtime::LoopThread> loop = sync->loop();

    Signal linkSevered;
    // The link is closed on its own thread so that a slow Close does not hold back stopping the
    // ticker. The copy of linkSevered captured here shares its state with the one waited on
    // further down.
    Go("ctsCloser", [cts = sync->cts, linkSevered] {
      cts->Close();
      linkSevered.Close();
    });
    if (ticker) {
      progress.Set(ticker);
      ticker->Stop();
    } else {
      progress.Set("no ticker yet");
    }
    // The tasks on the loop go on its thread; each holds a registration of
    // the ticker until then.
    if (loop) loop->Stop();
    // connectToDB is given this signal, so it must be closed before the wait on connectDone below;
    // otherwise that wait could last as long as the attempt to connect.
    sync->stopConnecting.Close();
    // Every periodic producer of the sample queue has returned once the
    // last subscriber is gone.
    if (ticker) ticker->FinishCh().Wait();
    queues.sampleQueue.Close();

    progress.Set("sendToAggrExited");
    // The aggregator sender was started with this same channel and with the sample queue, which is
    // why the queue is closed before this wait.
    sync->senderExitToken.Recv();

    progress.Set("connectionSevered");
    // SampleCollector feeds querySampleQueue from the link, so the queue may be closed only once
    // the link is gone.
    linkSevered.Wait();
    queues.querySampleQueue.Close();

    // connectDone is closed by ConnectStage alone, after it has set the flag. Waiting without the
    // flag would not end when the exit comes before connecting.
    if (connecting) {
      progress.Set("exitedConnectToDB");
      sync->connectDone.Wait();
    } else {
      progress.Set("connectToDB never started");
    }
    return true;
  };
}

namespace {

// The agent's own options, defined before the shared layers.
void configInit(const std::string& version, const std::string& buildVersion) {
  // Must run before WireTasks and the later stages, which read the name and the options set up
  // here.
  config::Config& cfg = config::Global();
  cfg.Name = "hm-redis-metrics";
  cfg.Version = version;
  cfg.Synopsis = "";
  cfg.ConfigFile = "/etc/halcyonmesh/hm-redis-metrics.conf,/etc/halcyonmesh/global.conf";
  cfg.EnvPrefix = "HM";
  cfg.BuildVersion = buildVersion;
  cfg.Init();

  agent::startup::Options& opts = agent::startup::GlobalOptions();
  cfg.Add(opts.info_freq, "info-freq", "How frequently to capture INFO");
  cfg.Add(opts.vars_freq, "vars-freq", "How frequently to capture SHOW VARIABLES and other settings");
  // Start-up also forces disable-sampling-text on under a
  // query-comment-pattern, before it builds the sample settings.
  agent::startup::ConfigInit();
}

}  // namespace

// Starts everything that does not need a database connection. The process runtime must already
// hold its ticker and loop, as both are used without a null check. Call it once per process and
// inside the gate: a second call would replace the static tracker and fault loop while their tasks
// run, and outside the gate the cleanup could miss tasks started late.
Wired WireTasks(const Queues& q, ShutdownSync& sync) {
  const config::Config& cfg = config::Global();
  const agent::startup::Options& o = agent::startup::GlobalOptions();
  agent::startup::Runtime& rt = agent::startup::ProcessRuntime();
  auto ticker = rt.ticker;
  const std::string name = cfg.Name;

  auto features = agent::health::features::InitFeatures(ticker, {.agent_name = name,
                                                                 .hostID = o.host_id,
                                                                 .client = rt.client,
                                                                 .disable_sampling = o.disable_sampling,
                                                                 .disable_sampling_text = o.disable_sampling_text,
                                                                 .security_gateway = rt.gateway != nullptr});

  // The record queue links the tracker with the collectors, which start only after the database is
  // connected, so it is returned in Wired. The notice queue links the tracker with StartSendFaults
  // and is needed only here.
  Chan<api::Event> faultRecordQueue(kFaultQueueCapacity);
  Chan<api::Event> faultNoticeQueue(kFaultQueueCapacity);
  // Live as long as the process: the fault tasks run until the ticker stops.
  static std::unique_ptr<agent::faults::Tracker> tracker;
  tracker = std::make_unique<agent::faults::Tracker>(o.log_dir, o.fault_interlude, o.host_id, name);
  static std::unique_ptr<agent::faults::FaultLoop> faults;
  faults = std::make_unique<agent::faults::FaultLoop>(ticker);

  // The watchdog is created once, when the hook is built, and held by shared_ptr, so copies of the
  // hook use the same one and its state carries over between checks.
  agent::health::checkin::GoSendLoop(ticker, o.api_token, o.host_id,
                                     {.before = [dog = std::make_shared<agent::health::LoopWatchdog>(
                                                     agent::health::StuckOn(rt.loop))] { dog->Check(); }});
  // Both self-metrics in one task on the loop. Its registration with the
  // ticker, taken here, holds the ticker's finish signal back until this
  // producer of the sample queue has gone, also for a shutdown right after
  // wiring.
  agent::runtime::GoOnLoop(*rt.loop, ticker, "GetApiTraffic", [q, ticker, host = o.host_id, name](TaskSlot& slot) {
    return std::make_unique<agent::health::SelfMetricsTask>(slot, q.sampleQueue, host, name,
                                                            std::vector<std::shared_ptr<polytick::Ticker>>{
                                                                ticker});
  });

  // Shares two ends with the exit cleanup: the sample queue, which the cleanup closes, and the
  // exit token, which it then waits for.
  aggregator::StartSendToAggregator(*rt.loop, o.aggr_uri, o.aggr_bin_proto, name, q.sampleQueue,
                                    sync.senderExitToken);

  // Registered before the reporter starts, so that the throttle is in place for the first event.
  agent::report::eventreporter::RegisterThrottle("Database Connection Error");
  agent::report::eventreporter::GoReportEvents(agent::report::ProcessReportThread(), ticker,
                                               agent::report::eventreporter::EventsOf(rt.client), q.eventQueue,
                                               o.event_resend_period);
  agent::faults::StartSendFaults(*faults, ticker, faultNoticeQueue, q.highAlert, o.fault_duration);

  // Nothing reports on this one: it says the tracker was started, and stays
  // "Started".
  (void)agent::health::checkin::StartWithTimeout("faultTracker.Start", {});
  tracker->Start(*faults, polytick::Subscription(ticker->Subscribe("faultTracker1")),
                 polytick::Subscription(ticker->Subscribe("faultTracker2")), faultRecordQueue, faultNoticeQueue);
  // The loop is run only after the sending task and the tracker have been handed to it, with both
  // ticker subscriptions already taken.
  faults->Run();

  auto link = agent::samples::ConnectToSniffer(o.run_dir, name, o.host_id,
                                               {agent::samples::SampleCollector(q.querySampleQueue, rt.sampling)});
  // Fatalf must not return: the next statement dereferences link, which holds no value after a
  // failure.
  if (!link) log::Fatalf("{}", link.error().message);
  // From here on the cleanup's closer thread can reach the link through cts.
  sync.cts->Store(*link);

  // The task outlives this call, so it captures copies; references to q or features would dangle.
  agent::runtime::GoRobust(
      [q, ticker, feature = features.query_samples, sampling = rt.sampling,
       to = agent::samples::Uploaders{rt.client, rt.gateway}] {
        agent::samples::RunSampleUpload(q.querySampleQueue, ticker, feature, sampling, to);
      },
      "sendQuerySamplesToAPI");
  return {features, faultRecordQueue};
}

// Returns null when the exit has already begun or when connectToDB gives no pool; found receives
// the credentials StartCollectors needs. Only the flag is set inside the gate. Connecting can take
// long, and the cleanup must be able to pass the gate meanwhile to close stopConnecting.
std::shared_ptr<client::Pool> ConnectStage(ShutdownSync& sync, const Wired& wired,
                                           agent::bootstrap::Creds* found) {
  if (!sync.gate->Run([&] { sync.connecting = true; })) return nullptr;
  const agent::startup::Options& o = agent::startup::GlobalOptions();
  std::shared_ptr<client::Pool> pool = connectToDB(sync.stopConnecting,
                                                   {.hostID = o.host_id,
                                                    .credentials_file = o.credentials_file,
                                                    .binding = o.binding,
                                                    .fetch_config = o.fetch_config,
                                                    .client = agent::startup::ProcessRuntime().client,
                                                    .db_feature = wired.features.db_connection},
                                                   found);
  // Closed whether or not there is a pool, because the cleanup waits for it once connecting is
  // set.
  sync.connectDone.Close();
  return pool;
}

namespace {

// Step 19: the collectors, on the loop, and the variables uploader.
void StartCollectors(const Queues& q, std::shared_ptr<client::Pool> pool, const agent::bootstrap::Creds& creds,
                     Chan<api::Event> faultRecordQueue) {
  const agent::startup::Options& o = agent::startup::GlobalOptions();
  agent::startup::Runtime& rt = agent::startup::ProcessRuntime();
  auto ticker = rt.ticker;
  // The collectors get connection options made from the credentials besides the pool itself. Keep
  // hands what StartLoopCollectors returns to the loop, so it does not end with this function.
  rt.loop->Keep(
      StartLoopCollectors(rt.loop->GetLoop(), AsyncPoolOptionsFor(creds), q, pool, faultRecordQueue, ticker));
  agent::report::GoSendVarsToAPI(agent::report::ProcessReportThread(), q.variablesQueue,
                                 agent::report::HostsOf(rt.client), o.host_id, ticker, false);
}

}  // namespace

void AgentMain(const std::string& version, const std::string& buildVersion) {
  try {
    agent::startup::SetHostType("redis");
    Queues& queues = ProcessQueues();
    auto sync = NewShutdownSync();
    // Installed before the configuration is read, so that an exit during any later step goes
    // through the cleanup.
    agent::startup::SetExitHook(MakeExitCleanup(sync, queues));
    configInit(version, buildVersion);

    agent::startup::ShutdownGate& gate = *sync->gate;
    Wired wired;
    // Run gives false when the cleanup has closed the gate. The thread then parks instead of
    // returning, which would let the process end while the cleanup is still working.
    if (!gate.Run([&] { wired = WireTasks(queues, *sync); })) agent::startup::WaitForever();
    agent::bootstrap::Creds creds;
    std::shared_ptr<client::Pool> pool = ConnectStage(*sync, wired, &creds);
    // Without a pool the collectors never start; everything else runs on.
    if (!pool) agent::startup::WaitForever();
    // The result can be ignored: whether the collectors started or an exit got in first, this
    // thread has nothing left to do but wait.
    gate.Run([&] { StartCollectors(queues, pool, creds, wired.faultRecordQueue); });
    agent::startup::WaitForever();
  } catch (...) {
    // Has to be called inside the handler, where the exception is still the current one; if it
    // returns, the exception is passed on to the caller.
    agent::runtime::CatchPanic();
    throw;
  }
}

}  // namespace hm::redis
