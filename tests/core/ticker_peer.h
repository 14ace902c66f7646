// Reaches into a Ticker for tests: delivers base ticks by hand, on a ticker
// made with a long period and a negative offset so that its own task never
// delivers.
#pragma once

#include "core/ticker.h"

namespace hm::polytick {

class TickerTestPeer {
 public:
  // Delivers one base tick stamped t, exactly as the ticker task does.
  static void Tick(Ticker& ticker, TickTime t) { ticker.tick(t); }
};

}  // namespace hm::polytick
