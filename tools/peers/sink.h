// The aggregator sink: stands in for the local aggregator agent. It listens
// on a UDP port of 127.0.0.1 and/or a unix stream socket, takes apart both
// framings (binary frames, one per datagram or back to back on a stream,
// and text lines) and keeps and/or prints every metric it receives.
//
// The demo runs it as a program (hm-aggregator-sink); the end-to-end tests
// run it in-process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_aggregator.h"

namespace hm::peers {

struct ReceivedMetric {
  std::string transport;  // "udp" or "unix"
  std::string framing;    // "binary" or "text"
  uint64_t host = 0;
  uint32_t timestamp = 0;  // binary frames only (text lines carry none)
  std::string name;
  std::string value;  // as sent in text, or the binary value's text form
  char type = 0;
};

// "udp binary host 1 ts 1765800000 redis.status.connected_clients 1 g"
std::string Describe(const ReceivedMetric& m);

// Takes apart one datagram: a binary frame when its first two bytes give
// its own length, else text lines. Malformed input gives an error line in
// *error and whatever came before it.
std::vector<ReceivedMetric> DecodeDatagram(const std::string& data, std::string* error);

class AggregatorSink {
 public:
  struct Options {
    std::optional<int> udp_port;  // 0: a free port
    std::string unix_path;        // "": no unix socket
    std::function<void(const std::string&)> print;  // one line per metric or error
    bool keep = true;             // keep what arrives for Metrics()
  };

  explicit AggregatorSink(Options options);
  ~AggregatorSink();
  AggregatorSink(const AggregatorSink&) = delete;
  AggregatorSink& operator=(const AggregatorSink&) = delete;

  // "127.0.0.1:<port>", "" without UDP.
  std::string udp_addr() const { return udp_ ? udp_->Addr() : ""; }
  const std::string& unix_path() const { return options_.unix_path; }

  std::vector<ReceivedMetric> Metrics() const;
  // Waits until pred holds for what has arrived; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<ReceivedMetric>&)>& pred,
               std::chrono::milliseconds limit) const;

 private:
  struct Conn {
    fakes::OwnedFd fd;
    std::string buf;
    std::string framing;  // decided by the first byte
  };

  void Run();
  void Add(std::vector<ReceivedMetric> metrics, const std::string& error);
  // False when the connection is done.
  bool ReadStream(Conn& c);

  Options options_;
  std::unique_ptr<fakes::UdpAggregator> udp_;
  std::unique_ptr<fakes::UnixAggregator> unix_;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedMetric> metrics_;
};

}  // namespace hm::peers
