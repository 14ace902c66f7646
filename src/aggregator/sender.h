// The sender loops that deliver every Sample of the sample queue to the
// aggregator agent: text lines in datagrams, binary frames over a stream, and
// binary frames in datagrams paced over the first 725 ms of each second.
//
// Each sender is a small state machine fed with the current time, so that
// tests can run the pacing and the 10-minute statistics on a clock of their
// own; RunSender drives one from the queue on the real clocks. Nothing wakes
// the loop but a sample, the statistics interval, or a pacing step while a
// sample waits to be paced. The loop takes every sample already queued
// before it writes, so that they go out together.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/client.h"
#include "aggregator/wire.h"
#include "base/chan.h"
#include "core/telemetry.h"

namespace hm::aggregator {

using Sample = telemetry::Sample;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One reading of both clocks: timers run on the monotonic one, the phase
// within the second comes from the wall clock.
struct Now {
  SteadyTime mono;
  WallTime wall;
  static Now Read() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
};

// Writes one log line (the caller's process logger); may be empty.
using LogLine = std::function<void(const std::string&)>;

inline constexpr std::chrono::minutes kStatsInterval{10};
inline constexpr std::chrono::milliseconds kPacingPeriod{29};
inline constexpr int64_t kPacingWindowNs = 725'000'000;

// "agents.<scrubbed agent name>.metrics_sent.count".
std::string CountMetricName(std::string_view agentName);

// Send statistics, reset at every statistics line.
struct SendStats {
  int64_t cntMetrics = 0;
  int64_t cntBytes = 0;
  int64_t cntWrites = 0;
  int64_t cntWriteErrors = 0;
  std::optional<std::string> last_error;

  // "<prefix>: cntMetrics=.. cntBytes=.. cntWrites=.. cntWriteErrors=..
  // (last error: ..)"; "<nil>" for no error.
  std::string Line(std::string_view prefix) const;
};

class Sender {
 public:
  // name is the loop's name in its statistics lines; start is when the
  // statistics interval begins.
  Sender(std::string name, Client& client, std::string_view agentName, LogLine log, Now start);
  virtual ~Sender() = default;

  // Takes one sample; what it sends may wait in a batch until Flush.
  virtual void OnSample(Sample sample, Now now) = 0;
  // Writes what OnSample left in a batch.
  virtual void Flush() {}
  // Runs whatever timers are due at now (none is fine).
  virtual void OnTimer(Now now);
  // When OnTimer next has something to do.
  virtual SteadyTime NextWake() const { return nextStats_; }
  // The queue has ended: flush and log the exiting statistics line.
  virtual void Finish();

  const SendStats& Stats() const { return stats_; }

 protected:
  // Adds the count metric (value: the points before it) to a sample with
  // points, when the agent has a name.
  void AddCountMetric(Sample& sample) const;
  // The sample's points as observations, in map order, in a list that every
  // sample reuses (names keep their storage from one sample to the next).
  std::span<const telemetry::Observation> Observe(const Sample& sample);

  Client& client_;
  SendStats stats_;

 private:
  std::string name_;
  std::string countMetric_;
  LogLine log_;
  SteadyTime nextStats_;
  std::vector<telemetry::Observation> observations_;
};

// Text lines grouped into datagrams. A client that is not packet-oriented
// raises Fault("plain over unix socket not yet supported").
class TextSender final : public Sender {
 public:
  TextSender(Client& client, std::string_view agentName, LogLine log, Now start);
  void OnSample(Sample sample, Now now) override;

 private:
  void write(std::string_view datagram);
  aggregator::TextDatagrams datagrams_;
};

// Binary frames of a fixed capacity; a failed or short write resets the
// client (a stream reconnects on its next write). Frames wait in a batch
// until Flush: a datagram client takes them in one call, a stream in one
// write of the frames back to back. Each frame is still counted and its
// failure reported on its own, and after a failed frame the rest of the
// batch is written again (reconnecting a stream).
class FrameSender : public Sender {
 public:
  FrameSender(std::string name, size_t capacity, Client& client, std::string_view agentName, LogLine log,
              Now start);
  void Flush() override;

 protected:
  // Frames the sample into the batch.
  void SendFrames(const Sample& sample);

 private:
  struct Framed {
    size_t offset;
    size_t length;
    size_t observations;
  };

  // Counts one frame of which sent bytes went out; a failed one also as an
  // error, reported as the last error, and resets the client.
  void count(const Framed& f, size_t sent, const std::optional<Error>& err);
  void FlushPackets();
  void FlushStream();

  const bool packets_;
  aggregator::FrameBuffer frame_;
  // The batch: frames back to back, and where each lies. Reused.
  std::vector<uint8_t> batchBytes_;
  std::vector<Framed> framed_;
  std::vector<std::span<const uint8_t>> parts_;
  std::vector<WriteResult> results_;
};

// Frames of up to 7735 bytes, back to back on a stream.
class StreamSender final : public FrameSender {
 public:
  StreamSender(Client& client, std::string_view agentName, LogLine log, Now start);
  void OnSample(Sample sample, Now now) override;
};

// Frames of up to 508 bytes, one per datagram. Samples of the current second
// that arrive within its first 725 ms wait in a queue and go out at the
// 29-ms pacing steps (on a grid that starts at start + paceOffset); whatever
// still waits goes out at the first step after 725 ms. Older samples, and
// samples arriving later in their second, go out at once. The timer skips
// the grid points within the first 29 ms of a second, where a step does
// nothing.
class PacketSender final : public FrameSender {
 public:
  PacketSender(Client& client, std::string_view agentName, LogLine log, Now start,
               std::chrono::nanoseconds paceOffset);
  void OnSample(Sample sample, Now now) override;
  void OnTimer(Now now) override;
  SteadyTime NextWake() const override;
  void Finish() override;

  // Sends pending samples: all of them with flushAll, else up to a budget
  // derived from elapsed (time since the pacing window opened) and the
  // moving average of metrics per second (inside the window: one).
  void Step(bool flushAll, std::chrono::nanoseconds elapsed);

  size_t Pending() const { return pending_.size(); }
  double Avg() const { return avg_; }

 private:
  // The first pacing tick after now that can step (past the first 29 ms of
  // its second).
  SteadyTime NextGridPoint(Now now) const;
  // Sends one sample taken from the pending queue.
  void SendPending();

  std::deque<Sample> pending_;
  int64_t sent_ = 0;
  double avg_ = 100.0;
  int64_t queued_ = 0;
  SteadyTime paceOrigin_;
  SteadyTime nextPace_;  // meaningful while pending_ is not empty
};

// Feeds sender from samples until the queue ends, then Finish.
void RunSender(Sender& sender, const Chan<Sample>& samples);

// The text sender over client until samples ends; closes the client.
void SendTextToAggregator(const Chan<Sample>& samples, std::unique_ptr<Client> client, std::string_view agentName,
                          LogLine log);

// The binary sender: packets with pacing on a packet-oriented client, else
// the stream; until samples ends. Closes the client.
void SendGobsToAggregator(const Chan<Sample>& samples, std::unique_ptr<Client> client, std::string_view agentName,
                          LogLine log);

}  // namespace hm::aggregator
