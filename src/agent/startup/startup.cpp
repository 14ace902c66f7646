// The start-up sequence after option parsing, in its fixed order.
#include "agent/startup/startup.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/bootstrap/bindings.h"
#include "agent/health/checkin.h"
#include "agent/report/tags.h"
#include "agent/runtime/fatal.h"
#include "agent/runtime/lock.h"
#include "agent/runtime/loop_thread.h"
#include "agent/runtime/profile.h"
#include "agent/runtime/robust.h"
#include "agent/samples/query_filter.h"
#include "api/client.h"
#include "api/secgw.h"
#include "base/loop.h"
#include "base/memory.h"
#include "base/signal.h"
#include "base/thread.h"
#include "core/digest.h"
#include "core/ticker.h"
#include "log/log.h"
#include "net/net.h"

namespace hm::agent::startup {
namespace {

std::atomic<std::shared_ptr<polytick::Ticker>>& TickerSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<polytick::Ticker>>();
  return *slot;
}

std::atomic<std::shared_ptr<runtime::LoopThread>>& LoopSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<runtime::LoopThread>>();
  return *slot;
}

// "[a b]": a list as log lines print it.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

void TakeLock(const std::string& dir, const std::string& name) {
  auto locked = runtime::LockProcess(dir, name);
  if (locked) return;
  if (locked.error().kind == runtime::kLockConflict) {
    // Straight to standard error: the operator starting a second copy must
    // see it, whatever the log output is.
    static constexpr std::string_view kMessage = "another instance appears to be running\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, kMessage.data(), kMessage.size());
    std::_Exit(5);
  }
  log::Fatalf("{}", locked.error().message);
}

// The service's configuration, applied under "api" to the options no other
// source has set. dyn-sample-text keeps its value: the service may not
// switch it.
void FetchConfig(config::Config& cfg, Options& o, api::Client& client) {
  auto got = client.Agents.GetConfig(o.host_id, cfg.Name);
  if (got.error) runtime::Fatalln(7, "failed to get config from the API:", got.error->message);
  if (!got.value) return;
  const bool dynSampleText = o.dyn_sample_text;
  cfg.SetMultipleWithSource(config::kSourceApi,
                            std::map<std::string, std::string>(got.value->begin(), got.value->end()));
  o.dyn_sample_text = dynSampleText;
}

void ReportConfig(const config::Config& cfg, const Options& o, api::Client& client) {
  auto sent = client.Agents.ReportConfig(o.host_id, cfg.Name, ConfigReport(cfg.CurrentConfig()));
  if (sent.error) log::Warnf("can't report config to API: {}", sent.error->message);
}

void StartProfiling(const std::shared_ptr<api::Client>& client, const config::Config& cfg, const Options& o) {
  Go("profiling", [client, host = o.host_id, name = cfg.Name, option = o.profiling] {
    auto done = runtime::Profile(client, host, name, option);
    log::Println(done ? std::string("<nil>") : done.error().message);
  });
}

void SetupGateway(Runtime& rt, const Options& o) {
  log::Println("Sample text will be sent to Security Gateway at", o.security_gateway);
  api::secgw::SetBaseURI(o.security_gateway);
  // The gateway is the site's own service, maybe on another host or over
  // plain http: the service's token is not for it. Nor is it read-only in
  // a dry run, which holds back what goes to the service (its client is
  // replaced once the service's dry-run is known), not the texts the site
  // keeps.
  rt.gateway = api::secgw::NewClient("", {.skip_verify = o.skip_certs});
}

void AnnounceSampling(Runtime& rt, const Options& o) {
  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    SetupGateway(rt, o);
  }
}

void StartTicker(Runtime& rt, const Options& o, std::shared_ptr<api::Client> client) {
  // Through the gate: a cleanup that has begun must not find a ticker or a
  // loop it never stopped.
  bool made = ProcessGate().Run([&] {
    auto loop = Loop::Create();
    if (!loop) log::Fatalf("cannot start the event loop: {}", loop.error().message);
    // The ticker's timer is added before the loop's thread runs.
    rt.ticker = polytick::Ticker::OnLoop(**loop, std::chrono::seconds(1), std::chrono::seconds(1));
    rt.loop = std::make_shared<runtime::LoopThread>(std::move(*loop));
    TickerSlot().store(rt.ticker);
    LoopSlot().store(rt.loop);
  });
  if (!made) WaitForever();
  polytick::Subscription sub(rt.ticker->Subscribe("TagSyncer"));
  rt.syncer = report::tags::NewSyncer(o.host_id, std::move(sub), std::move(client), o.tags_sync_mode);
}

}  // namespace

bool ShutdownGate::Run(const std::function<void()>& step) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  step();
  return true;
}

void ShutdownGate::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool ShutdownGate::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void CtsCloser::Store(samples::LinkSignals link) {
  v_.store(std::make_shared<const samples::LinkSignals>(std::move(link)));
}

void CtsCloser::Close() {
  auto link = v_.load();
  if (!link) return;
  link->exitRequest.Close();
  link->exitCompleted.Wait();
}

std::shared_ptr<CtsCloser> NewCtsCloser() { return std::make_shared<CtsCloser>(); }

ShutdownGate& ProcessGate() {
  static auto* gate = new ShutdownGate();
  return *gate;
}

void WaitForever() {
  static const Signal never;
  for (;;) never.Wait();
}

namespace {
ExitCleanup& ExitHookSlot() {
  static auto* hook = new ExitCleanup();
  return *hook;
}
}  // namespace

void SetExitHook(ExitCleanup cleanup) { ExitHookSlot() = std::move(cleanup); }
const ExitCleanup& ExitHook() { return ExitHookSlot(); }

Runtime& ProcessRuntime() {
  static auto* rt = new Runtime();
  return *rt;
}

std::shared_ptr<polytick::Ticker> SharedTicker() { return TickerSlot().load(); }

std::shared_ptr<runtime::LoopThread> SharedLoop() { return LoopSlot().load(); }

int PinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
  int cpu = -1;
  for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
    if (CPU_ISSET(i, &allowed)) {
      cpu = i;
      break;
    }
  }
  if (cpu < 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Batch scheduling: a woken agent thread waits for the running one to
  // block or use up its slice instead of preempting it. The agent's tasks
  // wake each other every second (the ticker its holders, a collector the
  // sender), and on one CPU each preemption was a pair of extra context
  // switches; nor does a monitor need to preempt the server it watches.
  // Failing to set it only costs those switches.
  const sched_param batch{};
  // The affinity and the policy are per thread: threads started before this
  // point (the signal taker) are moved one by one; later ones inherit both.
  bool ok = sched_setaffinity(0, sizeof(one), &one) == 0;
  (void)sched_setscheduler(0, SCHED_BATCH, &batch);
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid <= 0) continue;
      sched_setaffinity(tid, sizeof(one), &one);
      (void)sched_setscheduler(tid, SCHED_BATCH, &batch);
    }
    closedir(tasks);
  }
  if (!ok) return -1;
  log::Debugf("agent tasks limited to CPU {} of {} allowed", cpu, CPU_COUNT(&allowed));
  return cpu;
}

std::map<std::string, api::ConfigElem> ConfigReport(const config::CurrentOptions& current) {
  std::map<std::string, api::ConfigElem> report;
  for (const auto& [name, opt] : current) {
    report[name] = api::ConfigElem{.Value = opt.Sensitive ? std::string("<sensitive>") : opt.Value,
                                   .Source = opt.Source,
                                   .Sensitive = opt.Sensitive};
  }
  return report;
}

void ApplyLogType(const config::Config& cfg, const Options& o) {
  if (o.log_type == "file") {
    std::string path = CleanPath(o.log_dir + "/" + fmt::format("{}_{}.log", cfg.Name, o.host_id));
    auto used = log::UseLogfile(path, {.max_size = LogMaxSizeBytes(o.log_max_size),
                                       .max_backups = o.log_max_backups,
                                       .capture_stderr = true,
                                       .capture_stdout = true});
    if (!used) log::Fatalf("{}", used.error().message);
  } else if (o.log_type == "stderr") {
    // standard error it stays
  } else if (o.log_type == "syslog") {
    log::Fatalf("syslog unsupported");
  } else {
    log::Fatalf("illegal value for --log-type:{}", o.log_type);
  }
}

void ApplyDigestPatterns(const Options& o) {
  auto strip = [](const std::string& option, const std::string& pattern, std::vector<std::string> verbs) {
    if (auto st = digest::SetColumnStripRegexp(pattern, verbs); !st) {
      log::Fatalf("Invalid {} regexp {} : {}", option, text::Quote(pattern), st.error().message);
    }
  };
  strip("strip-columns-regexp", o.strip_columns_regexp, {});
  if (!o.strip_columns_regexp_insert.empty())
    strip("strip-columns-regexp-insert", o.strip_columns_regexp_insert, {"insert"});
  if (!o.strip_columns_regexp_select.empty())
    strip("strip-columns-regexp-select", o.strip_columns_regexp_select, {"select"});
  if (!o.strip_columns_regexp_update.empty())
    strip("strip-columns-regexp-update", o.strip_columns_regexp_update, {"update"});
  if (!o.digest_protect_regexp.empty()) {
    // The digest of this agent keeps no literals, so the pattern has nothing
    // to protect; a broken one still stops start-up, as operators expect.
    RE2 re(o.digest_protect_regexp, RE2::Quiet);
    if (!re.ok())
      log::Fatalf("Invalid digest-protect-regexp regexp {} : {}", text::Quote(o.digest_protect_regexp),
                  re.error());
  }
}

void ApplySampleSettings(Runtime& rt, Options& o) {
  // The sample-text whitelist.
  auto whitelist = std::make_shared<samples::SampleTextWhitelist>();
  for (uint64_t id : ApplySampleTextWhitelist(o)) whitelist->Set(id, true);
  // The binding in its canonical form.
  bootstrap::NormalizeBindingOption(o.binding);
  // The digest length.
  ApplyMaxDigestLength(o);
  // The tag deny list. The digest of this agent collects comments only, so
  // stop words and tag allow lists have no reader; the deny list still
  // switches metrics.
  ApplyTagDenylist(o);
  // The digest patterns.
  ApplyDigestPatterns(o);
  // The comment restriction. Samples restricted to query comments never
  // carry the rest of the text; forced here already, so that the
  // announcement below says so.
  if (!o.query_comment_pattern.empty()) o.disable_sampling_text = true;
  auto rules = samples::TextRules::New(o.disable_sampling_text, whitelist, o.query_comment_pattern);
  if (!rules) {
    log::Fatalf("Invalid query-comment-pattern regexp {} : {}", text::Quote(o.query_comment_pattern),
                rules.error().message);
  }
  // The sampling announcement, with the gateway client.
  AnnounceSampling(rt, o);
  // The sample filter.
  auto filter = samples::PatternFilter::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  if (!filter) log::Fatalf("{}", filter.error().message);
  rt.sampling = samples::Sampling{
      .disable_sampling = o.disable_sampling,
      .filter = std::make_shared<const samples::PatternFilter>(std::move(*filter)),
      .rules = std::make_shared<const samples::TextRules>(std::move(*rules)),
  };
}

void RunStartSequence(config::Config& cfg, Options& o) {
  Runtime& rt = ProcessRuntime();
  // The token is required.
  if (o.api_token.empty()) runtime::Fatalln(3, "api-token flag required.");
  // One CPU for every thread.
  PinToOneCpu();
  // The service client. A dry-run set by the service replaces it after the
  // configuration fetch, the only call (a read) this one makes before that.
  api::SetBaseURI(o.api_uri);
  const bool readOnly = o.dry_run;
  rt.client = api::NewClient(o.api_token, {.readOnly = o.dry_run, .log = log::Logger{}});
  // The proxy and the certificates.
  if (auto st = net::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st) {
    runtime::Fatalln(4, "bad proxy:", st.error().message);
  }
  // The service's configuration.
  if (o.fetch_config) FetchConfig(cfg, o, *rt.client);
  // The sample length limits.
  ApplySampleLengthLimits(o);
  // A read-only client for a dry-run the service asked for.
  if (o.dry_run && !readOnly) {
    rt.client = api::NewClient(o.api_token, {.readOnly = true, .log = log::Logger{}});
  }
  // The log output.
  ApplyLogType(cfg, o);
  // The log level, which may have come from the service.
  log::SetLevel(o.log_level);
  // The instance lock, unless a supervisor started this process.
  if (!runtime::IsSupervisorChild()) TakeLock(o.lock_dir, fmt::format("{}_{}", cfg.Name, o.host_id));
  // The tag sync mode.
  if (o.tags_sync_mode != report::tags::kMergeMode && o.tags_sync_mode != report::tags::kMirrorMode) {
    log::Fatalf("Illegal value for --tags-sync-mode: {}", text::Quote(o.tags_sync_mode));
  }
  // The start line.
  log::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", cfg.Name, cfg.Version,
              o.host_id, o.binding, ListText(o.aggr_uri), o.api_uri);
  // dyn-sample-text, which is not supported, cleared.
  DisableDynSampleText(o);
  // The termination handler.
  StartTerminationHandler(rt.client, o.host_id, cfg.Name, cfg.Version, ExitHook());
  // The configuration report.
  if (o.fetch_config) ReportConfig(cfg, o, *rt.client);
  // Profiling, when asked for.
  if (!o.profiling.empty()) StartProfiling(rt.client, cfg, o);
  // Check-ins and the start-up event.
  health::checkin::Setup(cfg.Name, cfg.Version, cfg.BuildVersion, rt.client);
  health::checkin::Send(o.host_id);
  health::checkin::SendStartupEvent(rt.client, o.host_id, cfg.Name, cfg.Version);
  // {RUNDIR} in the aggregator addresses.
  o.aggr_uri = ExpandRunDir(o.aggr_uri, o.run_dir);
  // How tasks are restarted after a failure.
  runtime::robustly::RunOptions& run = runtime::AgentRunOptions();
  run.RateLimit = o.robust_rate;
  run.Timeout = o.robust_timeout;
  run.RetryDelay = {};
  run.PrintStack = true;
  run.Logger = [](const std::string& text) { log::Warnln(text); };
  // The sample settings.
  ApplySampleSettings(rt, o);
  // The credentials file's placeholders.
  o.credentials_file = FillCredentialsPlaceholders(o.credentials_file, o.host_id, HostType());
  // The loop with the ticker, and the tag syncer.
  StartTicker(rt, o, rt.client);
  // The host tags.
  if (!o.host_tags.empty()) report::tags::AddHostTags(*rt.syncer, o.host_tags);
  // Nothing reads the list again: the syncer holds what it kept, and a
  // runaway list need not stay resident.
  config::StringSlice().swap(o.host_tags);
  // Start-up's pages.
  ReleaseStartupMemoryLater(rt.loop ? &rt.loop->GetLoop() : nullptr);
}

void ReleaseIdleMemory() {
  log::Debugf("released {} kB of idle pages", memory::ReleaseIdlePages(memory::Files::Code) / 1024);
}

void ReleaseStartupMemoryLater(Loop* loop, std::function<void()> release) {
  // Once the tasks have settled, and again after the first minute's one-off
  // work (variables, features, the first once-a-minute tasks).
  static constexpr std::array<std::chrono::seconds, 2> kAfter{std::chrono::seconds(10), std::chrono::seconds(60)};
  if (!release) release = ReleaseIdleMemory;
  if (!loop) {
    // Only a saving: an agent that cannot start the thread runs on without it.
    (void)TryGo("releaseMemory", [release = std::move(release)] {
      for (auto wait : kAfter) {
        std::this_thread::sleep_for(wait);
        release();
      }
    });
    return;
  }
  struct Releases {
    Loop& loop;
    std::function<void()> release;
    TimerId timer = 0;
    size_t done = 0;
  };
  auto r = std::make_shared<Releases>(Releases{.loop = *loop, .release = std::move(release)});
  // A loop already stopped is shutting down: nothing to give back for.
  (void)loop->Post("releaseMemory", [r] {
    r->timer = r->loop.AddTimer("releaseMemory", [r] {
      r->release();
      if (++r->done < kAfter.size()) {
        r->loop.ArmAfter(r->timer, kAfter[r->done]);
      } else {
        r->loop.Remove(r->timer);
      }
    });
    r->loop.ArmAfter(r->timer, kAfter[0]);
  });
}

}  // namespace hm::agent::startup
