// hm-redis-metrics: the monitoring agent that runs beside one Redis server.
#include <malloc.h>

#include <csignal>
#include <cstdlib>

#include "agent/options.h"
#include "config/config.h"
#include "core/signals.h"

namespace {

// Sets the agent's identity, defines its own options and runs the shared
// configuration layers.
void configInit() {
  hm::config::Config& cfg = hm::config::Global();
  cfg.Name = "hm-redis-metrics";
  cfg.Version = HM_VERSION;
  cfg.Synopsis = "";
  cfg.ConfigFile = "/etc/halcyonmesh/hm-redis-metrics.conf,/etc/halcyonmesh/global.conf";
  cfg.EnvPrefix = "HM";
  cfg.BuildVersion = HM_BUILD_VERSION;
  cfg.Init();

  hm::agent::Options& opts = hm::agent::GlobalOptions();
  cfg.Add(opts.info_freq, "info-freq", "How frequently to capture INFO");
  cfg.Add(opts.vars_freq, "vars-freq", "How frequently to capture SHOW VARIABLES and other settings");
  hm::agent::ConfigInit();

  // Samples restricted to query comments never carry the rest of the text.
  if (!opts.query_comment_pattern.empty()) opts.disable_sampling_text = true;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard error or a peer that went away must not end the
  // process: writes fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A few dozen mostly idle threads: per-thread malloc arenas would only
  // multiply the resident memory.
  mallopt(M_ARENA_MAX, 2);
  // Before any other thread exists, so that all of them inherit the mask.
  hm::signals::TakeTerminationSignals();
  hm::config::SetProcessArgs(argc, argv);
  hm::agent::SetHostType("redis");
  configInit();
  return EXIT_SUCCESS;
}
