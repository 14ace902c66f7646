// The agent's wiring and its exit cleanup.
#include "redis/agent_main.h"

#include "agent/aggregator.h"
#include "agent/bootstrap.h"
#include "agent/checkin.h"
#include "agent/eventreporter.h"
#include "agent/fatal.h"
#include "agent/faulttracker.h"
#include "agent/features.h"
#include "agent/ipc.h"
#include "agent/options.h"
#include "agent/robust.h"
#include "agent/sampleupload.h"
#include "agent/selfmetrics.h"
#include "base/thread.h"
#include "config/config.h"
#include "core/ticker.h"
#include "log/log.h"
#include "redis/driver.h"
#include "redis/status.h"
#include "redis/variables.h"

namespace hm::redis {

Queues NewQueues() {
  Queues q;
  q.highAlert = agent::NewAtomicBool();
  q.sampleQueue = Chan<telemetry::Sample>(kSampleQueueCapacity);
  q.querySampleQueue = querysamples::NewSampleQueue();
  q.variablesQueue = varsupload::NewVarsCh();
  q.eventQueue = Chan<api::Event>(kEventQueueCapacity);
  return q;
}

Queues& ProcessQueues() {
  static auto* queues = new Queues(NewQueues());
  return *queues;
}

std::shared_ptr<ShutdownSync> NewShutdownSync() {
  auto sync = std::make_shared<ShutdownSync>();
  sync->senderExitToken.TrySend(1);
  return sync;
}

agent::ExitCleanup MakeExitCleanup(std::shared_ptr<ShutdownSync> sync, Queues queues) {
  return [sync = std::move(sync), queues = std::move(queues)](int, agent::ProgressSlot& progress) {
    // From here on start-up creates nothing the steps below would miss.
    sync->gate->Close();
    const bool connecting = sync->connecting;
    const std::shared_ptr<polytick::Ticker> ticker = sync->ticker();

    Signal linkSevered;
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
    sync->stopConnecting.Close();
    // Every periodic producer of the sample queue has returned once the
    // last subscriber is gone.
    if (ticker) ticker->FinishCh().Wait();
    queues.sampleQueue.Close();

    progress.Set("sendToAggrExited");
    sync->senderExitToken.Recv();

    progress.Set("connectionSevered");
    linkSevered.Wait();
    queues.querySampleQueue.Close();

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
  config::Config& cfg = config::Global();
  cfg.Name = "hm-redis-metrics";
  cfg.Version = version;
  cfg.Synopsis = "";
  cfg.ConfigFile = "/etc/halcyonmesh/hm-redis-metrics.conf,/etc/halcyonmesh/global.conf";
  cfg.EnvPrefix = "HM";
  cfg.BuildVersion = buildVersion;
  cfg.Init();

  agent::Options& opts = agent::GlobalOptions();
  cfg.Add(opts.info_freq, "info-freq", "How frequently to capture INFO");
  cfg.Add(opts.vars_freq, "vars-freq", "How frequently to capture SHOW VARIABLES and other settings");
  // Start-up also forces disable-sampling-text on under a
  // query-comment-pattern, before it builds the sample settings.
  agent::ConfigInit();
}

// A task with a check-in of its own name on a subscription of that name.
void GoChecked(const std::shared_ptr<polytick::Ticker>& ticker, const std::string& name,
               std::function<void(const Chan<polytick::TickTime>&, const std::shared_ptr<checkin::State>&)> work) {
  agent::GoTicking(ticker, name, [name, work = std::move(work)](const polytick::Subscriber& sub) {
    auto st = checkin::StartWithTimeout(name, {});
    checkin::ExitGuard exit(st);
    work(sub.C(), st);
  });
}

}  // namespace

Wired WireTasks(const Queues& q, ShutdownSync& sync) {
  const config::Config& cfg = config::Global();
  const agent::Options& o = agent::GlobalOptions();
  agent::Runtime& rt = agent::ProcessRuntime();
  auto ticker = rt.ticker;
  const std::string name = cfg.Name;

  auto features = features::InitFeatures(ticker, {.agent_name = name,
                                                  .hostID = o.host_id,
                                                  .client = rt.client,
                                                  .disable_sampling = o.disable_sampling,
                                                  .disable_sampling_text = o.disable_sampling_text,
                                                  .security_gateway = rt.gateway != nullptr});

  Chan<api::Event> faultRecordQueue(kFaultQueueCapacity);
  Chan<api::Event> faultNoticeQueue(kFaultQueueCapacity);
  // Lives as long as the process: its tasks run until the ticker stops.
  static std::unique_ptr<agent::Tracker> tracker;
  tracker = std::make_unique<agent::Tracker>(o.log_dir, o.fault_interlude, o.host_id, name);

  checkin::GoSendLoop(ticker, o.api_token, o.host_id);
  // Both self-metrics ride the "GetApiTraffic" ticks on one thread: the
  // missed-ticks count needs no timer of its own, and one thread wakes each
  // second instead of two. The dry subscription still holds the ticker's
  // finish signal back until this producer of the sample queue has returned;
  // the first one is taken here, so that a shutdown right after wiring
  // already waits for it.
  auto firstDry = std::make_shared<polytick::Subscription>(ticker->DrySubscribe("GetMissedMultiticks"));
  agent::GoTicking(ticker, "GetApiTraffic", [q, ticker, host = o.host_id, name, firstDry](
                                                const polytick::Subscriber& sub) {
    polytick::Subscription dry =
        *firstDry ? std::move(*firstDry) : polytick::Subscription(ticker->DrySubscribe("GetMissedMultiticks"));
    auto missed = checkin::StartWithTimeout("sys.GetMissedMultiticks", {});
    checkin::ExitGuard missedExit(missed);
    auto st = checkin::StartWithTimeout("GetApiTraffic", {});
    checkin::ExitGuard exit(st);
    agent::GetSelfMetrics(q.sampleQueue, host, name, sub.C(), st, {ticker});
  });

  agent::SendToAggregator(o.aggr_uri, o.aggr_bin_proto, name, q.sampleQueue, sync.senderExitToken);

  eventreporter::RegisterThrottle("Database Connection Error");
  agent::GoTicking(ticker, "sendEvents", [q, client = rt.client, period = o.event_resend_period](
                                             const polytick::Subscriber& sub) {
    auto st = checkin::StartWithTimeout("sendEvents", {});
    checkin::ExitGuard exit(st);
    eventreporter::ReportEvents(eventreporter::EventsOf(client), q.eventQueue, sub, period);
  });
  agent::GoRobust([ticker, faultNoticeQueue, alert = q.highAlert, duration = o.fault_duration] {
    agent::SendFaultsTask(ticker, faultNoticeQueue, alert, duration);
  }, "sendFaults");

  // Nothing reports on this one: it says the tracker was started, and stays
  // "Started".
  (void)checkin::StartWithTimeout("faultTracker.Start", {});
  tracker->Start(polytick::Subscription(ticker->Subscribe("faultTracker1")),
                 polytick::Subscription(ticker->Subscribe("faultTracker2")), faultRecordQueue, faultNoticeQueue);

  auto link = ipc::ConnectToSniffer(o.run_dir, name, o.host_id,
                                    {querysamples::SampleCollector(q.querySampleQueue, rt.sampling)});
  if (!link) log::Fatalf("{}", link.error().message);
  sync.cts->Store(*link);

  agent::GoRobust([q, ticker, feature = features.query_samples, sampling = rt.sampling,
                   to = querysamples::Uploaders{rt.client, rt.gateway}] {
    querysamples::RunSampleUpload(q.querySampleQueue, ticker, feature, sampling, to);
  }, "sendQuerySamplesToAPI");
  return {features, faultRecordQueue};
}

std::shared_ptr<Pool> ConnectStage(ShutdownSync& sync, const Wired& wired) {
  if (!sync.gate->Run([&] { sync.connecting = true; })) return nullptr;
  const agent::Options& o = agent::GlobalOptions();
  std::shared_ptr<Pool> pool = connectToDB(sync.stopConnecting, {.hostID = o.host_id,
                                                                 .credentials_file = o.credentials_file,
                                                                 .binding = o.binding,
                                                                 .fetch_config = o.fetch_config,
                                                                 .client = agent::ProcessRuntime().client,
                                                                 .db_feature = wired.features.db_connection});
  sync.connectDone.Close();
  return pool;
}

namespace {

// Step 19: the collectors and the variables uploader.
void StartCollectors(const Queues& q, std::shared_ptr<Pool> pool, Chan<api::Event> faultRecordQueue) {
  const agent::Options& o = agent::GlobalOptions();
  agent::Runtime& rt = agent::ProcessRuntime();
  auto ticker = rt.ticker;
  GoChecked(ticker, "getStatus", [q, pool, faultRecordQueue, settings = StatusSettings{.hostID = o.host_id, .info_freq = o.info_freq}](
                                     const auto& ticks, const auto& st) {
    getStatus(q.sampleQueue, q.eventQueue, faultRecordQueue, ticks, FromPool(pool), st, settings);
  });
  GoChecked(ticker, "getVariables", [q, pool, settings = VariablesSettings{.hostID = o.host_id, .vars_freq = o.vars_freq}](
                                        const auto& ticks, const auto& st) {
    getVariables(q.variablesQueue, q.eventQueue, ticks, FromPool(pool), st, settings);
  });
  agent::GoRobust([q, client = rt.client, host = o.host_id, ticker] {
    varsupload::SendVarsToAPI(q.variablesQueue, varsupload::HostsOf(client), host, ticker, false);
  }, "SendVarsToAPI");
}

}  // namespace

void AgentMain(const std::string& version, const std::string& buildVersion) {
  try {
    agent::SetHostType("redis");
    Queues& queues = ProcessQueues();
    auto sync = NewShutdownSync();
    agent::SetExitHook(MakeExitCleanup(sync, queues));
    configInit(version, buildVersion);

    agent::ShutdownGate& gate = *sync->gate;
    Wired wired;
    if (!gate.Run([&] { wired = WireTasks(queues, *sync); })) agent::WaitForever();
    std::shared_ptr<Pool> pool = ConnectStage(*sync, wired);
    // Without a pool the collectors never start; everything else runs on.
    if (!pool) agent::WaitForever();
    gate.Run([&] { StartCollectors(queues, pool, wired.faultRecordQueue); });
    agent::WaitForever();
  } catch (...) {
    agent::CatchPanic();
    throw;
  }
}

}  // namespace hm::redis
