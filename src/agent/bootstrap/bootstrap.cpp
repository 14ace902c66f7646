#include "agent/bootstrap/bootstrap.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "agent/bootstrap/credsfile.h"
#include "agent/bootstrap/current_error.h"
#include "agent/bootstrap/variations.h"
#include "agent/health/checkin.h"
#include "agent/health/features.h"
#include "agent/runtime/fatal.h"
#include "api/client.h"
#include "base/textform.h"
#include "base/thread.h"
#include "core/ts.h"
#include "log/log.h"
#include "net/http.h"
#include "net/uptime.h"

namespace hm::agent::bootstrap {

namespace {

constexpr char kCredentialTypeHeader[] = "X-Hm-Meta-Credential-Type";
constexpr uint32_t kQuietUptimeSeconds = 300;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// The wait before a credential fetch, given how many fetches came before it.
std::chrono::milliseconds FetchWait(int fetchesBefore) {
  constexpr size_t kLast = std::size(kFetchWaits) - 1;
  return kFetchWaits[std::min(static_cast<size_t>(fetchesBefore), kLast)];
}

void PostAssert(const BootstrapSettings& settings, bool passed, std::string severity, std::string message) {
  if (!settings.client) return;
  api::Assert a;
  a.Host = settings.hostID;
  a.CheckTs = ts::Now();
  a.Condition = "agent.db.connection";
  a.Message = std::move(message);
  a.Passed = passed;
  a.Severity = std::move(severity);
  auto out = settings.client->Asserts.Create({a});
  if (out.error) log::Warnln("error sending connection assert:", out.error->message);
}

// The file credentials for the first binding item that has any, else the
// catch-all entry; the source entries say which.
std::optional<Creds> FileCredsForBinding(const CredsContainer& file, const std::string& binding,
                                         std::vector<std::string>& sources) {
  if (!binding.empty()) {
    std::string_view rest = binding;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (auto hp = GetHostPortFromBinding(item); !hp) {
        sources.push_back("invalid binding " + text::Quote(item));
      } else if (auto c = file.GetCredsForHostPort(*hp); c && !c->empty()) {
        sources.push_back(fmt::format("[file] binding {}:{} matches {}", hp->host, hp->port, KeySummary(*c)));
        return c;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto c = file.GetCredsForHostPort({"", ""}); c && !c->empty()) {
    sources.push_back("[file] using catch-all " + KeySummary(*c));
    return c;
  }
  return std::nullopt;
}

// One call of ConnectToDB: its attempts and what they carry from one to the
// next (the file credentials, the fetch count, the last logged sources).
class Bootstrap {
 public:
  Bootstrap(Connector& connector, const Creds& defaults, Signal stop, const BootstrapSettings& settings,
            bool firstCall, std::shared_ptr<health::checkin::State> checkin)
      : connector_(connector),
        defaults_(defaults),
        stop_(std::move(stop)),
        settings_(settings),
        firstCall_(firstCall),
        checkin_(std::move(checkin)),
        hostType_(connector.HostType()),
        fetching_(settings.fetch_config && settings.client) {
    LoadFile();
  }

  // Attempts until a connection works, or nothing once stop has closed.
  std::optional<Connected> Run() {
    while (true) {
      if (fetches_ > 0) {
        checkin_->Unfinished("");
        if (settings_.db_feature) {
          settings_.db_feature->SetStateExtra(health::features::kSetupRequired, health::features::kError,
                                              "Can't connect to DB; check credentials");
        }
      }
      std::vector<std::string> sources = fileSources_;
      std::optional<Creds> apiCreds;
      if (fetching_ && !FetchFromAPI(sources, apiCreds)) return std::nullopt;

      // File values win over the service's; the defaults stand in for none.
      Creds merged = apiCreds.value_or(Creds{});
      if (fileCreds_) {
        for (const auto& [k, v] : *fileCreds_) merged[k] = v;
        merged[kCredSource] = "file";
      }
      Creds base = merged.empty() ? defaults_ : merged;

      if (CredValue(base, kCredSource) != "environment" && CredValue(base, kCredRoot) == "true" &&
          !SetUpMonitoringUser(base)) {
        if (!fetching_ && pace()) return std::nullopt;
        continue;
      }
      if (firstCall_) LogSources(sources, base);

      ConnectAttempt attempt = connector_.TryConnecting(base, settings_.binding);
      if (attempt.connection.has_value()) {
        checkin_->Ok();
        if (settings_.db_feature) settings_.db_feature->SetState(health::features::kOk);
        PostAssert(settings_, true, "warn", "Connected to the database successfully.");
        return Connected{std::move(attempt.connection), std::move(attempt.used)};
      }
      Error err = attempt.error.value_or(EofError());
      if (!settings_.fetch_config) {
        runtime::Fatalf(2, "cannot connect to db @ {{{}}} + {{{}}} : {}", LoggingDSN(base, true),
                        settings_.binding, err.message);
      }
      ReportFailure(merged, err);
      if (!fetching_ && pace()) return std::nullopt;
    }
  }

 private:
  // The file is read once per call; its source entries head every list.
  void LoadFile() {
    file_ = newCredsContainer(settings_.credentials_file);
    if (!file_.status) {
      fileSources_.push_back("[file] " + file_.status.error().message);
    } else if (file_.container->Len() > 0) {
      fileSources_.push_back(fmt::format("[file] {} credentials", file_.container->Len()));
      fileCreds_ = FileCredsForBinding(*file_.container, settings_.binding, fileSources_);
    }
  }

  // Asks the service for credentials, on the retry schedule, until it
  // answers 200 or 404 (or has none). Sets apiCreds when it holds some; a
  // file entry for the host:port they name joins the file credentials.
  // False when stop closed during a wait.
  bool FetchFromAPI(std::vector<std::string>& sources, std::optional<Creds>& apiCreds) {
    int lastStatus = 0;
    while (lastStatus != 404 && lastStatus != 200) {
      if (settings_.wait(stop_, FetchWait(fetches_))) return false;
      auto out = settings_.client->Hosts.GetCredentials(settings_.hostID, hostType_);
      ++fetches_;
      lastStatus = out.response ? out.response->status_code : 0;
      if (!out.error && !out.value.empty()) {
        const std::string* typeHeader =
            out.response ? net::FindHeader(out.response->header, kCredentialTypeHeader) : nullptr;
        std::string type = typeHeader ? *typeHeader : "";
        Creds api = std::move(out.value);
        sources.push_back(fmt::format("[api] {} {}", type, KeySummary(api)));
        api[kCredSource] = type;
        api[kCredSourceDb] = CredValue(api, kCredDb);
        AddFileEntryFor(api, sources);
        apiCreds = std::move(api);
        return true;
      }
      if (!out.error) return true;  // the service holds no credentials
      if (lastStatus == 404 && fileCreds_) {
        sources.push_back("[api] no creds");
        return true;
      }
      reporter_.Update(
          out.response ? Error(fmt::format("HTTP {} can't get credentials: {}", lastStatus, out.error->message))
                       : *out.error);
    }
    return true;
  }

  void AddFileEntryFor(const Creds& api, std::vector<std::string>& sources) {
    const std::string& host = CredValue(api, kCredHost);
    const std::string& port = CredValue(api, kCredPort);
    if (host.empty() || port.empty()) return;
    auto c = file_.container->GetCredsForHostPort({host, port});
    if (!c || c->empty()) return;
    sources.push_back(fmt::format("[file] API {}:{} matches {}", host, port, KeySummary(*c)));
    if (!fileCreds_) fileCreds_.emplace();
    for (auto& [k, v] : *c) (*fileCreds_)[k] = v;
  }

  // Has the connector turn root credentials into a monitoring user's and
  // stores those with the service. False when the attempt is to be given up.
  bool SetUpMonitoringUser(Creds& base) {
    auto setup = connector_.SetupUser(base, settings_.binding);
    if (!setup) {
      log::Warnln(setup.error().message);
      PostAssert(settings_, false, "warn",
                 "Could not setup monitoring-user using provided root credentials: " + setup.error().message);
      return false;
    }
    if (settings_.client) {
      auto out = settings_.client->Hosts.SetCredentials(settings_.hostID, hostType_, *setup);
      const int status = out.response ? out.response->status_code : 0;
      if (out.error || (status != 200 && status != 204)) {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}", status,
                   out.error ? out.error->message : text::kNil);
        return false;
      }
    }
    base = std::move(*setup);
    return true;
  }

  // Logs where the credentials came from when that changed, with the
  // password masked.
  void LogSources(const std::vector<std::string>& sources, const Creds& base) {
    std::string joined = Join(sources, ", ");
    if (joined == lastLoggedSources_) return;
    log::Println("credentials sources:", joined);
    log::Debugf("base credentials: {}", text::FormatMapDebug(MaskedCreds(base)));
    lastLoggedSources_ = std::move(joined);
  }

  // Posts the failed attempt as an assert, except for the quiet start-up
  // period when nobody gave credentials (or the environment did).
  void ReportFailure(const Creds& merged, const Error& err) {
    const std::string& source = CredValue(merged, kCredSource);
    const uint32_t up = settings_.uptime ? settings_.uptime() : net::GetUptimeSeconds();
    if (up <= kQuietUptimeSeconds && (merged.empty() || source == "environment")) return;
    PostAssert(settings_, false, "crit",
               merged.empty() ? std::string("Did not find any credentials for connecting to the database.")
                              : fmt::format("Could not connect to database using provided {} credentials: {}",
                                            source, err.message));
  }

  // Between attempts that fetch nothing; true when stop closed.
  bool pace() { return settings_.wait(stop_, kFetchWaits[std::size(kFetchWaits) - 1]); }

  Connector& connector_;
  const Creds& defaults_;
  const Signal stop_;
  const BootstrapSettings& settings_;
  const bool firstCall_;
  const std::shared_ptr<health::checkin::State> checkin_;
  const std::string hostType_;
  const bool fetching_;
  currentError reporter_{"ConnectToDB: ", std::chrono::minutes(10), true};

  LoadedCreds file_;
  std::vector<std::string> fileSources_;
  std::optional<Creds> fileCreds_;  // kept across attempts, grown by API matches
  int fetches_ = 0;                 // never reset within a call
  std::string lastLoggedSources_;
};

}  // namespace

CallCounter& ProcessCalls() {
  static CallCounter* calls = new CallCounter;  // outlives tasks still running at exit
  return *calls;
}

bool WaitOrStop(const Signal& stop, std::chrono::milliseconds d) { return stop.WaitFor(d); }

void SendCheckinSoon(uint64_t hostID) {
  Go("checkinSend", [hostID] { health::checkin::Send(hostID); });
}

std::string KeySummary(const Creds& creds) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : creds) keys.push_back(value.empty() ? key + "*" : key);
  std::sort(keys.begin(), keys.end());
  return "(" + Join(keys, ",") + ")";
}

Creds MaskedCreds(const Creds& creds) {
  Creds masked = creds;
  auto it = masked.find(kCredPass);
  masked[kCredPass] = (it != masked.end() && !it->second.empty()) ? "****" : "***";
  return masked;
}

std::optional<Connected> ConnectToDB(Connector& connector, const Creds& defaults, Signal stop,
                                     const BootstrapSettings& settings) {
  const bool firstCall = (settings.calls ? *settings.calls : ProcessCalls()).Count();
  auto checkin = health::checkin::StartWithTimeout("connectToDB", std::chrono::nanoseconds(0));
  std::optional<Connected> connected;
  {
    health::checkin::ExitGuard exitGuard(checkin);
    connected = Bootstrap(connector, defaults, std::move(stop), settings, firstCall, checkin).Run();
  }
  // The service hears of the process's first connection at once.
  if (connected && firstCall && settings.send_checkin) settings.send_checkin(settings.hostID);
  return connected;
}

}  // namespace hm::agent::bootstrap
