// Turns a stream of per-cycle observations into fault events: a set of
// named detectors judges every observation, one Event is kept per ongoing
// fault, and the owner collects the newly started and the ended ones each
// cycle and forwards them with a bounded wait. Belongs to one task; no
// locking of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "core/ts.h"

namespace hm::agent::faults {

// What a detector reports for one observation.
struct Fault {
  std::string Detector;
  int64_t Duration = 0;
  double Severity = 0;
  std::string Diagnostics;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // A fault when the observation (x, y) shows one.
  virtual std::optional<Fault> Update(double x, double y) = 0;
};

using FaultEvents = std::vector<std::shared_ptr<api::Event>>;

class FaultDetector {
 public:
  // Each list keeps only its newest entries.
  static constexpr size_t kMaxListed = 15;

  // Registers a detector under name, replacing an earlier one.
  void AddDetector(std::string name, std::shared_ptr<Detector> detector);

  // Feeds one observation to every detector; true when one reported a fault.
  // A first report starts an event (Duration 1, Score = severity, Category =
  // detector name) that is listed as unrecorded; later reports raise its
  // Duration and keep the highest Score; the first observation without a
  // report moves it to the ended list.
  bool AddObservation(ts::Ts ts, double x, double y);
  // The started events not collected yet; the list is left empty.
  FaultEvents UnrecordedFaults();
  // The ended events not collected yet; the list is left empty.
  FaultEvents EndedFaults();

 private:
  std::unordered_map<std::string, std::shared_ptr<Detector>> detectors_;
  std::unordered_map<std::string, std::shared_ptr<api::Event>> inProgress_;
  FaultEvents unrecorded_;
  FaultEvents ended_;
};

// Total wait ForwardFaults may spend, shared evenly between the events.
inline constexpr std::chrono::milliseconds kForwardBudget{500};

// Decorates each event (in place) and puts a copy into queue, waiting at most
// budget / events.size() for each. An event that finds no room in time is
// dropped with the warning "unable to send fault event <uuid> to <dest>".
// True when every event went in.
bool ForwardFaults(const FaultEvents& events, const Chan<api::Event>& queue, std::string_view dest,
                   const std::function<void(api::Event&)>& decorate,
                   std::chrono::nanoseconds budget = kForwardBudget);

}  // namespace hm::agent::faults
