// The connection bootstrap: gathers credentials from the credentials file,
// the service and the caller's defaults, merges them, and has the
// database-specific connector try them until a connection works or the stop
// signal closes. Every failure is reported to the service as an assert; the
// "connectToDB" check-in and the "DB Connection" feature follow the outcome.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/bootstrap/creds.h"
#include "base/error.h"
#include "base/signal.h"

namespace hm::api {
class Client;
}
namespace hm::agent::health::features {
class Feature;
}

namespace hm::agent::bootstrap {

// What a connector's TryConnecting comes to: the connection value (empty on
// failure), the error of the first variation tried, and the map that worked.
struct ConnectAttempt {
  std::any connection;
  std::optional<Error> error;
  Creds used;
};

// The database-specific side of the bootstrap.
class Connector {
 public:
  virtual ~Connector() = default;
  // Host type used in API paths and the %t placeholder ("redis").
  virtual std::string HostType() const = 0;
  // Given root credentials, prepares a monitoring user and returns the
  // credentials to use instead.
  virtual Result<Creds> SetupUser(Creds creds, const std::string& binding) = 0;
  // Tries the variations of creds (which it may modify) in priority order.
  virtual ConnectAttempt TryConnecting(Creds& creds, const std::string& binding) = 0;
};

// Waits before successive credential fetches: the first fetch does not wait,
// and after the last entry every wait is 61 s.
inline constexpr std::chrono::seconds kFetchWaits[] = {std::chrono::seconds(0), std::chrono::seconds(5),
                                                       std::chrono::seconds(10), std::chrono::seconds(30),
                                                       std::chrono::seconds(61)};

// Counts the calls of ConnectToDB: only the first call of a counter logs its
// credential sources and sends the immediate check-in.
class CallCounter {
 public:
  // True for the first call.
  bool Count() { return calls_.fetch_add(1) == 0; }

 private:
  std::atomic<int> calls_{0};
};

// The process's own counter.
CallCounter& ProcessCalls();

// Waits d unless stop closes first; true when it closed.
bool WaitOrStop(const Signal& stop, std::chrono::milliseconds d);

// Sends a check-in for hostID on a task of its own, so that the caller does
// not wait for the service.
void SendCheckinSoon(uint64_t hostID);

// The settings and collaborators the bootstrap works with. The agent fills
// them from its options; tests inject their own.
struct BootstrapSettings {
  uint64_t hostID = 0;
  std::string credentials_file;  // placeholders already replaced
  std::string binding;           // normalised binding option
  bool fetch_config = true;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<health::features::Feature> db_feature;  // "DB Connection"; may be absent
  // Seconds the process has been up (the 300-second assert rule); absent:
  // the process's uptime.
  std::function<uint32_t()> uptime;
  // How the bootstrap waits: before a credential fetch (kFetchWaits) and
  // between attempts that fetch nothing.
  std::function<bool(const Signal& stop, std::chrono::milliseconds d)> wait = WaitOrStop;
  // Absent: ProcessCalls().
  CallCounter* calls = nullptr;
  // Run after the first connection made by the first call.
  std::function<void(uint64_t hostID)> send_checkin = SendCheckinSoon;
};

struct Connected {
  std::any connection;
  Creds creds;
};

// Returns the first working connection and the map that worked, or nothing
// when stop closes while waiting. With fetch_config off a failed attempt ends
// the process with exit code 2.
std::optional<Connected> ConnectToDB(Connector& connector, const Creds& defaults, Signal stop,
                                     const BootstrapSettings& settings);

// "(host,pass*,port)": the keys, "*" after those with empty values, sorted.
std::string KeySummary(const Creds& creds);

// A copy of creds with a non-empty "pass" as "****" and an empty one "***".
Creds MaskedCreds(const Creds& creds);

}  // namespace hm::agent::bootstrap
