// HTTP answers as the agent reads them: a loopback server answers one
// request of the agent's HTTP clients with the input's bytes, so that they
// go through libcurl, the exchange's header and body callbacks, the
// announced length, and the service clients' decoding of JSON answers
// (configuration and credential maps, events without an answer, the
// security gateway's sample hashes, a streamed body). Everything must end
// in a result or an error, never a crash or a hang.
//
// Input: a byte choosing the request, then the answer. An
// answer that holds the byte 0x1e is a response head and a body: the head's
// lines (split at line feeds) are sent each ending in CR LF, then an empty
// line, then the body after the 0x1e; an answer that starts with "HTTP/"
// is sent as it is; any other is the body of a "200 OK" answer with its
// length. The server closes the connection after the answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/secgw.h"
#include "fuzz_support.h"
#include "net/http.h"

namespace {

using namespace hm;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "fuzz-api-t0ken";

fuzz::AnswerServer& Server() {
  static auto* server = new fuzz::AnswerServer;
  return *server;
}

std::shared_ptr<api::Client>& Service() {
  static auto* client = new std::shared_ptr<api::Client>(
      api::NewClient(std::string(kToken), {.timeout = 3000ms, .log = log::Logger{}}));
  return *client;
}

std::shared_ptr<api::secgw::Client>& Gateway() {
  static auto* client = new std::shared_ptr<api::secgw::Client>(api::secgw::NewClient("", {.timeout = 3000ms}));
  return *client;
}

std::string Answer(std::string_view input) {
  size_t split = input.find('\x1e');
  if (split == std::string_view::npos) return std::string(input);
  std::string out;
  std::string_view head = input.substr(0, split);
  while (!head.empty()) {
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line).append("\r\n");
  }
  out.append("\r\n").append(input.substr(split + 1));
  return out;
}

void Request(uint8_t which) {
  switch (which % 6) {
    case 0:
      (void)Service()->Agents.GetConfig(42, "redis");
      break;
    case 1:
      (void)Service()->Hosts.GetCredentials(42, "redis");
      break;
    case 2: {
      api::Event e;
      e.Type = "Agent Startup";
      (void)Service()->Events.Create(e);
      break;
    }
    case 3:
      (void)Gateway()->Queries.SaveSamples({{"select 1", {}, "", ""}});
      break;
    case 4: {
      std::string sink;
      (void)Service()->makeRequest("GET", "/profiles", {}, {}, api::StreamWriter{&sink, "text/plain", ""});
      break;
    }
    default: {
      net::HttpRequest req;
      req.method = which & 8 ? "HEAD" : "GET";
      req.url = Server().Url() + "/raw";
      req.timeout = 3000ms;
      req.max_body = 4096;
      (void)net::Do(req);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hm::fuzz::QuietLog();
  api::SetBaseURI(Server().Url());
  api::secgw::SetBaseURI(Server().Url());
  // Every exchange of the run then happens on handles that have served a
  // request before, as in the agent.
  Server().SetAnswers({"{}"});
  for (uint8_t which = 0; which < 6; ++which) Request(which);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Server().SetAnswers({Answer(hm::fuzz::AsText(data + 1, size - 1))});
  // Twice: libcurl keeps state of the last answer on its handle, and a
  // fault that needs it then shows with this input alone.
  Request(data[0]);
  Request(data[0]);
  return 0;
}
