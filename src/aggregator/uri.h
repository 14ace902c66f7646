// The aggregator sender task: picks the first usable aggregator URI and runs
// the sender for the configured framing until the sample queue ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "core/telemetry.h"

namespace hm::aggregator {

// How long URI selection keeps retrying, over all URIs together, and how
// long it waits between attempts.
inline constexpr std::chrono::seconds kSelectionWindow{4};
inline constexpr std::chrono::milliseconds kSelectionRetry{300};

// The clock of URI selection; empty members mean the real steady clock and
// a real sleep.
struct SelectionClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The first URI of uris whose client accepts an empty write. A URI that
// fails is retried every 300 ms until 4 s have passed since selection
// began; afterwards each URI gets one attempt. A URI given up is logged as
// "Ignoring aggregator URI %s: %v"; the one chosen as "Using aggregator URI
// %s". With binary off, a URI of a stream socket is given up at once, since
// text lines have no framing on a stream. Error when no URI worked.
Result<std::string> SelectAggregatorURI(const std::vector<std::string>& uris, bool binary,
                                        const SelectionClock& clock = {});

// Whether an attempt's error means that retrying the URI cannot help: the
// system lacks the socket type, or the socket cannot carry the framing.
bool RetryCannotHelp(const Error& err);

// The task body: opens the check-in "aggregator.SendToAggregator", selects a
// URI (fatal "No valid aggregator URIs" when none works), then runs the
// binary or text sender until samples ends.
void RunAggregatorSender(const std::vector<std::string>& uris, bool binary, std::string_view agentName,
                         const Chan<telemetry::Sample>& samples, const SelectionClock& clock = {});

// Takes the token from exitToken (waiting while an earlier sender holds it)
// and starts the sender task under the robust runner. The token goes back,
// without waiting, exactly once: when the task has ended for good after the
// sample queue ended. A sender restarted after a fault keeps it.
void StartSendToAggregator(std::vector<std::string> uris, bool binary, std::string agentName,
                           Chan<telemetry::Sample> samples, Chan<int> exitToken);

}  // namespace hm::aggregator
