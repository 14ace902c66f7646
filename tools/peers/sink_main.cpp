// hm-aggregator-sink: the aggregator sink as a program, for the demo.
//
//   hm-aggregator-sink [--udp PORT] [--unix PATH]
//
// Prints one line per metric received until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peer_main.h"
#include "sink.h"

int main(int argc, char** argv) {
  // Comes before the sink is built because threads inherit the signal mask of the thread that
  // creates them.
  hm::peers::BlockTerminationSignals();
  hm::peers::AggregatorSink::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--udp" && i + 1 < argc) {
      options.udp_port = std::atoi(argv[++i]);
    } else if (arg == "--unix" && i + 1 < argc) {
      options.unix_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: hm-aggregator-sink [--udp PORT] [--unix PATH]\n");
      return 2;
    }
  }
  // With neither flag given, UDP on 8034 is the default. "--udp 0" still counts as given, since
  // the optional then holds a value, and asks for a free port.
  if (!options.udp_port && options.unix_path.empty()) options.udp_port = 8034;
  options.print = [](const std::string& line) { hm::peers::PrintLine("aggregator", line); };
  // Nothing here calls Metrics(), so keeping what arrives would just grow memory over a long run.
  options.keep = false;
  try {
    // The sink lives until the end of the try block, so it is destroyed once the termination
    // signal has arrived.
    hm::peers::AggregatorSink sink(std::move(options));
    if (!sink.udp_addr().empty()) hm::peers::PrintLine("aggregator", "listening on udp " + sink.udp_addr());
    if (!sink.unix_path().empty()) hm::peers::PrintLine("aggregator", "listening on unix " + sink.unix_path());
    hm::peers::WaitForTerminationSignal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hm-aggregator-sink: %s\n", e.what());
    return 1;
  }
  return 0;
}
