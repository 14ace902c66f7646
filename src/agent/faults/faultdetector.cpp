#include "agent/faults/faultdetector.h"

#include <algorithm>

#include "core/telemetry.h"
#include "log/log.h"

namespace hm::agent::faults {

namespace {

void AppendKeepingNewest(FaultEvents& list, std::shared_ptr<api::Event> event) {
  list.push_back(std::move(event));
  if (list.size() > FaultDetector::kMaxListed) {
    list.erase(list.begin(), list.end() - FaultDetector::kMaxListed);
  }
}

}  // namespace

void FaultDetector::AddDetector(std::string name, std::shared_ptr<Detector> detector) {
  detectors_.insert_or_assign(std::move(name), std::move(detector));
}

bool FaultDetector::AddObservation(ts::Ts ts, double x, double y) {
  bool result = false;
  for (const auto& [name, detector] : detectors_) {
    std::optional<Fault> fault = detector->Update(x, y);
    if (fault) {
      fault->Duration = 1;
      auto it = inProgress_.find(name);
      if (it != inProgress_.end()) {
        it->second->Score = std::max(it->second->Score, fault->Severity);
        it->second->Duration += 1;
      } else {
        auto event = std::make_shared<api::Event>();
        event->Start = ts;
        event->UUID = telemetry::Rand();
        event->Duration = 1;
        event->Score = fault->Severity;
        event->Category = name;
        inProgress_.emplace(name, event);
        AppendKeepingNewest(unrecorded_, std::move(event));
      }
      result = true;
    } else if (auto it = inProgress_.find(name); it != inProgress_.end()) {
      AppendKeepingNewest(ended_, std::move(it->second));
      inProgress_.erase(it);
    }
  }
  return result;
}

FaultEvents FaultDetector::UnrecordedFaults() { return std::exchange(unrecorded_, {}); }

FaultEvents FaultDetector::EndedFaults() { return std::exchange(ended_, {}); }

bool ForwardFaults(const FaultEvents& events, const Chan<api::Event>& queue, std::string_view dest,
                   const std::function<void(api::Event&)>& decorate, std::chrono::nanoseconds budget) {
  if (events.empty()) return true;
  const auto wait = budget / static_cast<int64_t>(events.size());
  bool ok = true;
  for (const auto& event : events) {
    if (decorate) decorate(*event);
    if (queue.SendFor(api::Event(*event), wait) != SendStatus::Sent) {
      log::Warnf("unable to send fault event {} to {}", event->UUID, dest);
      ok = false;
    }
  }
  return ok;
}

}  // namespace hm::agent::faults
