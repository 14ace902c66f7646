// Redis dial options with short time-outs, so that a silent peer costs a
// fraction of a second. Only failures wait for them: a live local server
// answers well within, but tests that need a server to answer on a loaded
// machine pass a longer limit.
#pragma once

#include <chrono>

#include "redis/client/conn.h"

namespace hm::testing {

inline redis::client::DialOptions QuickDial(std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
  redis::client::DialOptions o;
  o.connect_timeout = limit;
  o.read_timeout = limit;
  o.write_timeout = limit;
  return o;
}

}  // namespace hm::testing
