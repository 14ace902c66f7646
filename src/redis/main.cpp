// hm-redis-metrics: the monitoring agent that runs beside one Redis server.
#include <malloc.h>

#include <csignal>

#include "agent/runtime/fatal.h"
#include "config/config.h"
#include "core/signals.h"
#include "net/net.h"
#include "redis/agent_main.h"

int main(int argc, char** argv) {
  // A reader of standard error or a peer that went away must not end the
  // process: writes fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A few dozen mostly idle threads: per-thread malloc arenas would only
  // multiply the resident memory, and with each thread waking about once a
  // second there is no contention for a single arena to relieve.
  mallopt(M_ARENA_MAX, 1);
  hm::agent::runtime::InstallPanicHandler();
  hm::net::GlobalInit();
  // Before any other thread exists, so that all of them inherit the mask.
  hm::signals::TakeTerminationSignals();
  hm::config::SetProcessArgs(argc, argv);
  hm::redis::AgentMain(HM_VERSION, HM_BUILD_VERSION);
}
