// hm-service-standin: the service stand-in as a program, for the demo.
//
//   hm-service-standin [--redis HOST:PORT] [--config NAME=VALUE]... [--url-file PATH]
//
// Prints its URL (and writes it to --url-file), then one line per API call
// until SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "peer_main.h"
#include "standin.h"

int main(int argc, char** argv) {
  hm::peers::BlockTerminationSignals();
  hm::peers::ServiceStandIn::Options options;
  std::string url_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--redis" && has_value) {
      const std::string addr = argv[++i];
      const size_t colon = addr.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "hm-service-standin: --redis wants HOST:PORT\n");
        return 2;
      }
      options.redis_host = addr.substr(0, colon);
      options.redis_port = addr.substr(colon + 1);
    } else if (arg == "--config" && has_value) {
      const std::string pair = argv[++i];
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "hm-service-standin: --config wants NAME=VALUE\n");
        return 2;
      }
      options.config[pair.substr(0, eq)] = pair.substr(eq + 1);
    } else if (arg == "--url-file" && has_value) {
      url_file = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: hm-service-standin [--redis HOST:PORT] [--config NAME=VALUE]... [--url-file PATH]\n");
      return 2;
    }
  }
  options.print = [](const std::string& line) { hm::peers::PrintLine("service", line); };
  options.keep_requests = false;
  hm::peers::ServiceStandIn standin(std::move(options));
  hm::peers::PrintLine("service", "listening on " + standin.url());
  if (!url_file.empty()) {
    // Written whole under another name, then renamed: a reader never sees half.
    const std::string tmp = url_file + ".tmp";
    std::ofstream(tmp) << standin.url() << "\n";
    std::rename(tmp.c_str(), url_file.c_str());
  }
  hm::peers::WaitForTerminationSignal();
  return 0;
}
