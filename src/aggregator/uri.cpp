#include "aggregator/uri.h"

#include <optional>
#include <thread>
#include <utility>

#include "agent/health/checkin.h"
#include "agent/runtime/robust.h"
#include "aggregator/client.h"
#include "aggregator/sender.h"
#include "log/log.h"

namespace hm::aggregator {

namespace {

using Clock = std::chrono::steady_clock;

// One attempt at uri: the error that makes it unusable now, or none.
std::optional<Error> Probe(const std::string& uri, bool binary) {
  auto client = aggregator::NewClient("auto", uri);
  if (!client) return client.error();
  std::optional<Error> err;
  if (!binary && !(*client)->IsPacketOriented()) {
    err = Error("plain over unix socket not yet supported", "error", Cause::Unsupported);
  } else {
    err = (*client)->Write(std::string_view()).err;
  }
  (void)(*client)->Close();
  return err;
}

}  // namespace

bool RetryCannotHelp(const Error& err) { return err.cause == Cause::Unsupported; }

Result<std::string> SelectAggregatorURI(const std::vector<std::string>& uris, bool binary,
                                        const SelectionClock& clock) {
  auto now = clock.now ? clock.now : [] { return Clock::now(); };
  auto sleep = clock.sleep ? clock.sleep : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  const Clock::time_point start = now();
  for (const std::string& uri : uris) {
    std::optional<Error> err;
    for (;;) {
      err = Probe(uri, binary);
      if (!err) {
        log::Printf("Using aggregator URI {}", uri);
        return uri;
      }
      if (RetryCannotHelp(*err) || now() - start >= kSelectionWindow) break;
      sleep(kSelectionRetry);
    }
    log::Printf("Ignoring aggregator URI {}: {}", uri, err->message);
  }
  return Fail("No valid aggregator URIs");
}

void RunAggregatorSender(const std::vector<std::string>& uris, bool binary, std::string_view agentName,
                         const Chan<telemetry::Sample>& samples, const SelectionClock& clock) {
  agent::health::checkin::ExitGuard exit(
      agent::health::checkin::StartWithTimeout("aggregator.SendToAggregator", {}));
  auto uri = SelectAggregatorURI(uris, binary, clock);
  if (!uri) log::Fatalln(uri.error().message);
  auto client = aggregator::NewClient("auto", *uri);
  if (!client) log::Fatalln("unable to create client for", *uri, ":", client.error().message);
  aggregator::LogLine logLine = [](const std::string& line) { log::Printf("{}", line); };
  if (binary) {
    aggregator::SendGobsToAggregator(samples, std::move(*client), agentName, logLine);
  } else {
    SendTextToAggregator(samples, std::move(*client), agentName, logLine);
  }
}

void StartSendToAggregator(std::vector<std::string> uris, bool binary, std::string agentName,
                           Chan<telemetry::Sample> samples, Chan<int> exitToken) {
  (void)exitToken.Recv();
  agent::runtime::GoRobust(
      [uris = std::move(uris), binary, agentName = std::move(agentName), samples, exitToken] {
        RunAggregatorSender(uris, binary, agentName, samples);
        // Only a normal return ends the robust run; a fault restarts the
        // body and must not hand the token out early (nor twice).
        if (exitToken.TrySend(1) != SendStatus::Sent) {
          log::Warnln("aggregator sender: exit token slot already full");
        }
      },
      "SendToAggr");
}

}  // namespace hm::aggregator
