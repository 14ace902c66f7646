// A small agent for the termination tests: it takes the termination
// signals as main does, starts the termination handler against the service
// at the given URL, prints "ready" and waits. The test then signals it and
// checks its exit code and its last log line (on standard error).
//
//   termination_child <service-url> <cleanup> [<budget-ms>]
//
// cleanup: clean (returns true), dirty (returns false), stuck (notes
// "sendToAggrExited" as progress and never returns), hold (prints
// "cleanup started", waits for a line on standard input, returns true),
// locked (never returns, and its progress text needs a lock it holds),
// stderr-full (returns true, but standard error, a pipe, is filled first so
// that every log write blocks), none (no cleanup) or unarmed (no handler at
// all: signals get their default action).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <cstdio>
#include <iostream>
#include <string>

#include "agent/startup/termination.h"
#include "api/client.h"
#include "base/signal.h"
#include "base/thread.h"
#include "core/signals.h"
#include "net/net.h"

namespace {

// Fills the pipe on standard error, leaving the descriptor blocking.
void fillStandardError() {
  const int flags = ::fcntl(2, F_GETFL);
  ::fcntl(2, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(2, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(2, F_SETFL, flags);
}

}  // namespace

int main(int argc, char** argv) {
  hm::signals::TakeTerminationSignals();
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: termination_child <service-url> <cleanup> [<budget-ms>]\n");
    return 2;
  }
  hm::agent::startup::TerminationOptions options;
  if (argc == 4) options.budget = std::chrono::milliseconds(std::stoi(argv[3]));
  const std::string mode = argv[2];
  hm::net::GlobalInit();
  hm::api::SetBaseURI(argv[1]);
  auto client = hm::api::NewClient("token");

  hm::agent::startup::ExitCleanup cleanup;
  if (mode == "clean" || mode == "dirty") {
    const bool result = mode == "clean";
    cleanup = [result](int, hm::agent::startup::ProgressSlot& progress) {
      progress.Set("exitedConnectToDB");
      return result;
    };
  } else if (mode == "stuck") {
    cleanup = [](int, hm::agent::startup::ProgressSlot& progress) {
      progress.Set("sendToAggrExited");
      hm::Signal().Wait();  // a sender that never hands its token back
      return true;
    };
  } else if (mode == "hold") {
    cleanup = [](int, hm::agent::startup::ProgressSlot&) {
      std::printf("cleanup started\n");
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
      return true;
    };
  } else if (mode == "locked") {
    auto mu = std::make_shared<std::mutex>();
    cleanup = [mu](int, hm::agent::startup::ProgressSlot& progress) {
      std::lock_guard lock(*mu);
      progress.SetFormatter([mu] {
        std::lock_guard inner(*mu);  // held by the stuck cleanup for ever
        return std::string("never");
      });
      hm::Signal().Wait();
      return true;
    };
  } else if (mode == "stderr-full") {
    fillStandardError();
    cleanup = [](int, hm::agent::startup::ProgressSlot&) { return true; };
  } else if (mode == "unarmed") {
    std::printf("ready\n");
    std::fflush(stdout);
    hm::Signal().Wait();
  } else if (mode != "none") {
    std::fprintf(stderr, "unknown cleanup %s\n", mode.c_str());
    return 2;
  }

  hm::agent::startup::StartTerminationHandler(client, 42, "hm-test-agent", "1.2.3", cleanup, options);
  std::printf("ready\n");
  std::fflush(stdout);
  hm::Signal().Wait();  // only the handler ends the process
}
