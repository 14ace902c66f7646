// The sender loops that deliver every Sample of the sample queue to the
// aggregator agent: text lines in datagrams, binary frames over a stream, and
// binary frames in datagrams paced over the first 725 ms of each second.
//
// Each sender is a small state machine fed with the current time, so that
// tests can run the pacing, the stream-write deadline and the 10-minute
// statistics on a clock of their own; the sender task (aggregator/task.h)
// drives one on the event loop. Nothing wakes it but a sample, the
// statistics interval, a pacing step while a sample waits to be paced, or a
// stream the peer has not taken all of yet (writable, or its deadline). It
// takes every sample already queued before it writes, so that they go out
// together.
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
  // The queue has ended, or the sender stops: flush without waiting (a
  // write the peer has not taken by then fails) and log the exiting
  // statistics line.
  virtual void Finish();

  // A stream write the peer has not taken all of yet: the rest waits here
  // until BlockedFd() is writable (OnWritable) or the write's deadline
  // passes (a timer, NextWake), where it fails. Meanwhile the caller takes
  // no more samples, so that the queue fills and its producers drop ticks.
  virtual bool Blocked() const { return false; }
  int BlockedFd() const { return client_.WaitFd(); }
  virtual void OnWritable(Now now) { (void)now; }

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
// write of the frames back to back, which may wait for the peer (Blocked)
// under the client's write deadline. Each frame is still counted and its
// failure reported on its own once its fate is known, and after a failed
// frame the rest of the batch is written again (reconnecting a stream).
class FrameSender : public Sender {
 public:
  FrameSender(std::string name, size_t capacity, Client& client, std::string_view agentName, LogLine log,
              Now start);
  void Flush() override;
  void OnTimer(Now now) override;
  SteadyTime NextWake() const override;
  void Finish() override;
  bool Blocked() const override { return deadline_.has_value(); }
  void OnWritable(Now now) override;

 protected:
  // Frames the sample into the batch.
  void SendFrames(const Sample& sample);
  // The time a write that has to wait begins its deadline from.
  void See(Now now) { clock_ = now.mono; }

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
  // Writes the batch from the stream write under way, or a new one, until
  // it is all written or has to wait.
  void FlushStream();
  // Counts the frames the write under way has completed and, when it
  // stopped, the frame it stopped in as failed with err.
  void Settle(bool stopped, const std::optional<Error>& err);
  // Fails the write under way (timedOut: its deadline passed) and goes on
  // with the rest of the batch.
  void GiveUpWrite(bool timedOut);

  const bool packets_;
  aggregator::FrameBuffer frame_;
  // The batch: frames back to back, and where each lies. Reused.
  std::vector<uint8_t> batchBytes_;
  std::vector<Framed> framed_;
  std::vector<std::span<const uint8_t>> parts_;
  std::vector<WriteResult> results_;
  // The stream write under way: it began with the frame first_ (at
  // writeBase_ in the batch) and the peer has taken written_ bytes of it;
  // deadline_ is set while it waits for the peer.
  size_t first_ = 0;
  bool writing_ = false;
  size_t writeBase_ = 0;
  size_t written_ = 0;
  std::optional<SteadyTime> deadline_;
  SteadyTime clock_{};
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

// The sender for client: with binary, packets paced on a random phase of
// the grid for a packet-oriented client, else the stream; without, text
// lines (a Fault for a stream client).
std::unique_ptr<Sender> NewSender(Client& client, bool binary, std::string_view agentName, LogLine log, Now start);

}  // namespace hm::aggregator
