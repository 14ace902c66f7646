// Optional profiling loop: captures a processor profile of the agent every
// interval and uploads it to the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/signal.h"

namespace hm::api {
class Client;
}

namespace hm::agent::runtime {

// Runs the profiling loop for an option of the form type "/" interval, for
// example "cpu/30s": every interval one profile of that type is uploaded
// with SendProfile for hostID and agentName. Returns only on an error:
//   prof: option '<option>' isn't type/duration
//   prof: bad duration in option '<option>': <why>   (also for one <= 0)
//   prof: bad profile type in option '<option>'
//   prof: error starting CPU profile: <why>
// or, with success, once stop fires (tests; the agent never stops it).
//
// Only "cpu" is offered: this build's profiler (gperftools) samples
// processor time, and its output is that profiler's CPU profile format,
// which the pprof tools read. Heap profiles need its allocator, which the
// agent does not link; the other types have no counterpart here.
Status Profile(const std::shared_ptr<api::Client>& client, uint64_t hostID, const std::string& agentName,
               const std::string& option, Signal stop = Signal());

}  // namespace hm::agent::runtime
