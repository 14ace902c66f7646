// A small agent for the termination tests: it blocks the termination
// signals, starts the termination handler against the service at the given
// URL, prints "ready" and waits. The test then signals it and checks its
// exit code and its last log line (on standard error).
//
//   termination_child <service-url> <cleanup>
//
// cleanup: clean (returns true), dirty (returns false), stuck (notes
// "sendToAggrExited" as progress and never returns), hold (prints
// "cleanup started", waits for a line on standard input, returns true) or
// none (no cleanup).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "agent/signals.h"
#include "api/client.h"
#include "base/signal.h"
#include "core/signals.h"
#include "net/net.h"

int main(int argc, char** argv) {
  hm::signals::BlockTerminationSignals();
  if (argc != 3) {
    std::fprintf(stderr, "usage: termination_child <service-url> <cleanup>\n");
    return 2;
  }
  const std::string mode = argv[2];
  hm::net::GlobalInit();
  hm::api::SetBaseURI(argv[1]);
  auto client = hm::api::NewClient("token");

  hm::agent::ExitCleanup cleanup;
  if (mode == "clean" || mode == "dirty") {
    const bool result = mode == "clean";
    cleanup = [result](int, hm::agent::ProgressSlot& progress) {
      progress.Set("exitedConnectToDB");
      return result;
    };
  } else if (mode == "stuck") {
    cleanup = [](int, hm::agent::ProgressSlot& progress) {
      progress.Set("sendToAggrExited");
      hm::Signal().Wait();  // a sender that never hands its token back
      return true;
    };
  } else if (mode == "hold") {
    cleanup = [](int, hm::agent::ProgressSlot&) {
      std::printf("cleanup started\n");
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
      return true;
    };
  } else if (mode != "none") {
    std::fprintf(stderr, "unknown cleanup %s\n", mode.c_str());
    return 2;
  }

  std::thread([client, cleanup] {
    hm::agent::HandleStandardSignals(client, 42, "hm-test-agent", "1.2.3", cleanup);
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  hm::Signal().Wait();  // only the handler ends the process
}
