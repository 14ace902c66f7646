/*
 * Finds credentials for a database and connects with them, trying again until a connection is made
 * or the stop signal ends a wait. Each round of ConnectToDB gathers credentials from the file and
 * the service, falls back to the defaults, swaps root credentials for a monitoring user, and hands
 * the result to the connector. With fetchConfig off, a failed connection is fatal; with it on, the
 * next round begins. The file is read once and its matches are kept across rounds, while the
 * service's answer is fetched anew.
 */
#include "agent/bootstrap.h"

#include <algorithm>
#include <atomic>
#include <strings.h>
#include <thread>

#include "agent/checkin.h"
#include "agent/credsfile.h"
#include "agent/current_error.h"
#include "agent/fatal.h"
#include "agent/features.h"
#include "agent/variations.h"
#include "api/client.h"
#include "base/textform.h"
#include "core/ts.h"
#include "log/log.h"
#include "net/uptime.h"

namespace hm::agent {

namespace {

// Counts calls of ConnectToDB. Being atomic, it lets exactly one caller see 0 and act as the
// first.
std::atomic<int> g_calls{0};

constexpr char kCredentialTypeHeader[] = "X-Hm-Meta-Credential-Type";
// Up to this uptime, a failure is not reported when there were no credentials or they came from
// the environment.
constexpr uint32_t kQuietUptimeSeconds = 300;

// The result points into the caller's text, so it must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Names match without regard to case, and the first match wins. The sizes are compared first
// because strncasecmp looks at name.size() characters only and would accept a longer key with the
// same start. A missing header gives "".
std::string HeaderValue(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

// Does nothing without a client. A failed send is only logged, so reporting does not change how
// the connecting goes.
void PostAssert(const BootstrapSettings& settings, bool passed, std::string severity,
                std::string message) {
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
      // Splits at the last colon, so that "[::1]:5432" gives host "[::1]" and port "5432".
      size_t colon = item.rfind(':');
      std::string_view host, port;
      // A colon at either end, as in ":5432" or "db:", leaves both parts empty, and the item is
      // listed as invalid below.
      if (colon != std::string_view::npos && colon > 0 && colon + 1 < item.size()) {
        host = Trim(item.substr(0, colon));
        port = Trim(item.substr(colon + 1));
      }
      if (host.empty() || port.empty()) {
        // A bad item is noted but does not stop the search through the remaining ones.
        sources.push_back("invalid binding " + text::Quote(item));
      } else if (auto c = file.GetCredsForHostPort({std::string(host), std::string(port)});
                 c && !c->empty()) {
        sources.push_back(fmt::format("[file] binding {}:{} matches {}", host, port, KeySummary(*c)));
        return c;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // An empty host and port ask for the catch-all entry.
  if (auto c = file.GetCredsForHostPort({"", ""}); c && !c->empty()) {
    sources.push_back("[file] using catch-all " + KeySummary(*c));
    return c;
  }
  return std::nullopt;
}

}  // namespace

// Lists key names without values, a star marking an empty value: "a" empty and "b" set give
// "(a*,b)". Sorting makes equal key sets give equal text, which the log's change test in
// ConnectToDB relies on.
std::string KeySummary(const Creds& creds) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : creds) keys.push_back(value.empty() ? key + "*" : key);
  std::sort(keys.begin(), keys.end());
  return "(" + Join(keys, ",") + ")";
}

// Works on a copy and hides only the password entry: four stars for a set password, three for an
// empty or missing one, which is then added.
Creds MaskedCreds(const Creds& creds) {
  Creds masked = creds;
  auto it = masked.find(kCredPass);
  masked[kCredPass] = (it != masked.end() && !it->second.empty()) ? "****" : "***";
  return masked;
}

// Gives nullopt only when stop ends a wait; other failures lead to another round or to Fatalf.
std::optional<Connected> ConnectToDB(Connector& connector, const Creds& defaults, Signal stop,
                                     const BootstrapSettings& settings) {
  const bool firstCall = g_calls.fetch_add(1) == 0;
  auto state = checkin::StartWithTimeout("connectToDB", std::chrono::nanoseconds(0));
  currentError reporter("ConnectToDB: ", std::chrono::minutes(10), true);
  // On every way out: close the check-in (the guard, destroyed first) and,
  // after the first connection of the process, tell the service at once
  // without making the caller wait.
  struct SendWhenConnected {
    bool connected = false;
    uint64_t hostID;
    ~SendWhenConnected() {
      // The host is copied into the task, since this struct may be gone before the task runs.
      if (connected) hm::Go("checkinSend", [host = hostID] { checkin::Send(host); });
    }
  } sendWhenConnected{false, settings.hostID};
  checkin::ExitGuard exitGuard(state);

  const std::string hostType = connector.HostType();
  const std::string& binding = settings.binding;
  auto uptime = settings.uptime ? settings.uptime : net::GetUptimeSeconds;

  // The file is read once per call; its source entries head every list.
  std::vector<std::string> fileSources;
  // Outlives the rounds: credentials matched through a host and port from the service are added to
  // it and stay for later rounds.
  std::optional<Creds> fileCreds;
  LoadedCreds file = newCredsContainer(settings.credentialsFile);
  if (!file.status) {
    // An unreadable file is not fatal; it only shows up among the sources.
    fileSources.push_back("[file] " + file.status.error().message);
  } else if (file.container->Len() > 0) {
    fileSources.push_back(fmt::format("[file] {} credentials", file.container->Len()));
    fileCreds = FileCredsForBinding(*file.container, binding, fileSources);
  }

  // Number of service requests made, less one; -1 means none yet, so the first goes out at once.
  // With a schedule of 1s and 5s the waits are 0, 1s, 5s, 5s and so on.
  int waitIndex = -1;
  std::string lastLoggedSources;
  const auto& schedule = settings.schedule;
  auto pace = [&] {  // between attempts that fetch nothing
    return stop.WaitFor(schedule.empty() ? std::chrono::milliseconds(0) : schedule.back());
  };

  while (true) {
    // Reached only after a service request, so an earlier round has failed by now.
    if (waitIndex >= 0) {
      state->Unfinished("");
      if (settings.dbFeature) {
        settings.dbFeature->SetStateExtra(features::kSetupRequired, features::kError,
                                          "Can't connect to DB; check credentials");
      }
    }
    // Starts again from the file's entries, so that the service's entries do not pile up over the
    // rounds.
    std::vector<std::string> sources = fileSources;
    std::optional<Creds> apiCreds;
    bool fetched = false;

    if (settings.fetchConfig && settings.client) {
      fetched = true;
      int lastStatus = 0;
      // Only 200 and 404 are final answers. Other statuses, and 0 for no response, lead to another
      // request after the next wait.
      while (lastStatus != 404 && lastStatus != 200) {
        std::chrono::milliseconds wait(0);
        if (waitIndex >= 0 && !schedule.empty()) {
          wait = schedule[std::min<size_t>(static_cast<size_t>(waitIndex), schedule.size() - 1)];
        }
        if (stop.WaitFor(wait)) return std::nullopt;
        auto out = settings.client->Hosts.GetCredentials(settings.hostID, hostType);
        ++waitIndex;
        lastStatus = out.response ? out.response->StatusCode : 0;
        if (!out.error && !out.value.empty()) {
          std::string type = out.response ? HeaderValue(out.response->Header, kCredentialTypeHeader) : "";
          Creds api = out.value;
          sources.push_back(fmt::format("[api] {} {}", type, KeySummary(api)));
          api[kCredSource] = type;
          // Keeps the service's database name under a key of its own, as a file value may replace
          // kCredDb in the merge below.
          api["source_db"] = CredValue(api, kCredDb);
          const std::string& host = CredValue(api, kCredHost);
          const std::string& port = CredValue(api, kCredPort);
          if (!host.empty() && !port.empty()) {
            if (auto c = file.container->GetCredsForHostPort({host, port}); c && !c->empty()) {
              sources.push_back(fmt::format("[file] API {}:{} matches {}", host, port, KeySummary(*c)));
              if (!fileCreds) fileCreds.emplace();
              // Overrides, key by key, what the binding matched in the file.
              for (auto& [k, v] : *c) (*fileCreds)[k] = v;
            }
          }
          apiCreds = std::move(api);
          break;
        }
        if (!out.error) break;  // the service holds no credentials
        // A 404 with no file credentials is reported below, and then the loop condition ends the
        // requests.
        if (lastStatus == 404 && fileCreds) {
          sources.push_back("[api] no creds");
          break;
        }
        reporter.Update(out.response ? Error(fmt::format("HTTP {} can't get credentials: {}",
                                                         lastStatus, out.error->message))
                                     : *out.error);
      }
    }

    // File values win over the service's; the defaults stand in for none.
    Creds merged = apiCreds.value_or(Creds{});
    // Merged key by key: if the service gives host and user and the file a password, all three are
    // used. The source then reads "file", even for such a mix.
    if (fileCreds) {
      for (const auto& [k, v] : *fileCreds) merged[k] = v;
      merged[kCredSource] = "file";
    }
    // The defaults are taken whole, and only when both sources gave nothing; they do not fill
    // single gaps.
    Creds base = merged.empty() ? defaults : merged;

    // Root credentials serve to set up a monitoring user, not to connect. Those from the
    // environment skip this step.
    if (CredValue(base, kCredSource) != "environment" && CredValue(base, "root") == "true") {
      auto setup = connector.SetupUser(base, binding);
      if (!setup) {
        log::Warnln(setup.error().message);
        PostAssert(settings, false, "warn",
                   "Could not setup monitoring-user using provided root credentials: " +
                       setup.error().message);
        if (!settings.fetchConfig && pace()) return std::nullopt;
        continue;
      }
      auto out = settings.client ? settings.client->Hosts.SetCredentials(settings.hostID, hostType, *setup)
                                 : api::Outcome{};
      int status = out.response ? out.response->StatusCode : 0;
      // Without a client there is nothing to store and this passes. If storing fails, the new user
      // is dropped and the round starts over.
      if (settings.client && (out.error || (status != 200 && status != 204))) {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}", status,
                   out.error ? out.error->message : text::kNil);
        if (!settings.fetchConfig && pace()) return std::nullopt;
        continue;
      }
      // From here on the monitoring user replaces the root credentials.
      base = std::move(*setup);
    }

    if (firstCall) {
      std::string joined = Join(sources, ", ");
      // Later rounds of the first call log only when the list of sources has changed.
      if (joined != lastLoggedSources) {
        log::Println("credentials sources:", joined);
        log::Debugf("base credentials: {}", text::FormatMapDebug(MaskedCreds(base)));
        lastLoggedSources = std::move(joined);
      }
    }

    ConnectAttempt attempt = connector.TryConnecting(base, binding);
    if (attempt.connection.has_value()) {
      state->Ok();
      // Arms the destructor above, which sends the check-in once this function returns.
      sendWhenConnected.connected = firstCall;
      if (settings.dbFeature) settings.dbFeature->SetState(features::kOk);
      PostAssert(settings, true, "warn", "Connected to the database successfully.");
      return Connected{std::move(attempt.connection), std::move(attempt.used)};
    }
    // A failed attempt may carry no error; an EOF error stands in for it.
    Error err = attempt.error.value_or(Error("EOF", "*errors.errorString", Cause::Eof));

    if (!settings.fetchConfig) {
      // In the format, {{ and }} print single braces, so each of the first two values appears
      // inside one pair.
      Fatalf(2, "cannot connect to db @ {{{}}} + {{{}}} : {}", LoggingDSN(base, true), binding,
             err.message);
    }
    // Taken from merged, not base, so it is empty when the defaults were used.
    const std::string& source = CredValue(merged, kCredSource);
    // At an uptime of 300 or less, only a failure with credentials from another source than the
    // environment is posted; from 301 on, each failure is.
    if (uptime() > kQuietUptimeSeconds || (!merged.empty() && source != "environment")) {
      PostAssert(settings, false, "crit",
                 merged.empty() ? std::string("Did not find any credentials for connecting to the database.")
                                : fmt::format("Could not connect to database using provided {} credentials: {}",
                                              source, err.message));
    }
    // Rounds that asked the service have already waited by the schedule; the others wait here, for
    // its last entry.
    if (!fetched && pace()) return std::nullopt;
  }
}

}  // namespace hm::agent
