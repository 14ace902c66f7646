/*
 * Turns samples into text datagrams or binary frames, writes them through a Client and keeps the
 * send statistics. NewSender picks the sender, and its caller then feeds it samples, timers and
 * writable events together with the current time. Text goes out within OnSample, while binary
 * frames collect in a batch until Flush or the size limit. On a stream the batch can stay partly
 * written: Blocked() is then true, and OnWritable or the deadline in OnTimer carries on from the
 * stored position. Paced datagrams put a queue of whole samples in front of that batch.
 */
#include "aggregator/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <utility>

#include "base/error.h"

namespace hm::aggregator {

std::string CountMetricName(std::string_view agentName) {
  return "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

std::string SendStats::Line(std::string_view prefix) const {
  return fmt::format("{}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})", prefix,
                     cntMetrics, cntBytes, cntWrites, cntWriteErrors, last_error ? *last_error : "<nil>");
}

// Keeps only a reference to client, which must outlive the calls made here. An empty agentName
// leaves countMetric_ empty, which AddCountMetric takes as "no count metric".
Sender::Sender(std::string name, Client& client, std::string_view agentName, LogLine log, Now start)
    : client_(client),
      name_(std::move(name)),
      countMetric_(agentName.empty() ? "" : CountMetricName(agentName)),
      log_(std::move(log)),
      nextStats_(start.mono + kStatsInterval) {}

void Sender::OnTimer(Now now) {
  if (now.mono < nextStats_) return;
  if (log_) log_(stats_.Line(name_ + "(" + client_.Addr() + ")"));
  // Clears last_error too, so a statistics line reports only an error from its own interval.
  stats_ = {};
  // Intervals missed while the loop was busy are skipped, not caught up.
  while (nextStats_ <= now.mono) nextStats_ += kStatsInterval;
}

void Sender::Finish() {
  Flush();
  if (log_) log_(stats_.Line(name_ + "(" + client_.Addr() + ") (exiting)"));
}

void Sender::AddCountMetric(Sample& sample) const {
  if (sample.Points.empty() || countMetric_.empty()) return;
  // The size is read before Add runs: a sample of 12 points gets the value 12 and then holds 13.
  sample.Add(countMetric_, static_cast<double>(sample.Points.size()), telemetry::kCount);
}

// The returned span points into observations_ and holds only until the next call. The list grows
// but never shrinks: after a sample of 40 points, one of 30 leaves ten stale entries at the end,
// which first(i) cuts off.
std::span<const telemetry::Observation> Sender::Observe(const Sample& sample) {
  // Assigned over the previous sample's observations rather than rebuilt:
  // their names keep their storage, so a steady sample allocates nothing.
  if (observations_.size() < sample.Points.size()) observations_.resize(sample.Points.size());
  size_t i = 0;
  for (const auto& [name, sp] : sample.Points) {
    telemetry::Observation& o = observations_[i++];
    o.Host = sample.Host;
    o.Name.assign(sp.Name.view());
    o.Value = sp.Value;
    o.Type = sp.Type;
    o.Timestamp = sample.Timestamp;
    o.Rate = 0;
  }
  return std::span<const telemetry::Observation>(observations_).first(i);
}

// Text

TextSender::TextSender(Client& client, std::string_view agentName, LogLine log, Now start)
    : Sender("SendToAggregator", client, agentName, std::move(log), start) {
  if (!client.IsPacketOriented()) throw Fault("plain over unix socket not yet supported");
}

void TextSender::OnSample(Sample sample, Now) {
  if (sample.Points.empty()) return;
  AddCountMetric(sample);
  auto send = [this](std::string_view datagram) { write(datagram); };
  for (const auto& o : Observe(sample)) {
    ++stats_.cntMetrics;
    datagrams_.Add(o, send);
  }
  // Sends what is left before returning, so text needs no Flush of its own.
  datagrams_.Finish(send);
}

void TextSender::write(std::string_view datagram) {
  ++stats_.cntWrites;
  // Counts the bytes offered, so a failed datagram adds to cntBytes as well as to cntWriteErrors.
  stats_.cntBytes += static_cast<int64_t>(datagram.size());
  WriteResult r = client_.Write(datagram);
  if (r.err) {
    ++stats_.cntWriteErrors;
    stats_.last_error = r.err->message;
  } else if (r.n != datagram.size()) {
    ++stats_.cntWriteErrors;
    stats_.last_error =
        fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes", datagram.size(), r.n);
  }
}

// Binary frames

FrameSender::FrameSender(std::string name, size_t capacity, Client& client, std::string_view agentName,
                         LogLine log, Now start)
    : Sender(std::move(name), client, agentName, std::move(log), start),
      packets_(client.IsPacketOriented()),
      frame_(capacity) {}

namespace {
// A batch this large goes out before it grows further.
constexpr size_t kMaxBatchBytes = 64 * 1024;
}  // namespace

void FrameSender::SendFrames(const Sample& sample) {
  std::span<const telemetry::Observation> rest = Observe(sample);
  while (!rest.empty()) {
    const aggregator::BinbufResult r = aggregator::encodeObservationsBinbuf(rest, frame_);
    // Nothing was consumed, so another round would loop forever; the rest of this sample is
    // dropped.
    if (r.count == 0) {
      // Frames before this one go out first, so that the last error stays
      // the last that happened.
      Flush();
      stats_.last_error = "encodeObservationsBinbuf returned 0";
      break;
    }
    rest = rest.subspan(r.count);
    if (r.oversized > 0) {
      Flush();
      stats_.last_error =
          fmt::format("{} metric names longer than {} bytes left out", r.oversized, aggregator::kMaxNameLength);
    }
    // The encoder took observations but left nothing to send, as when all their names were
    // oversized.
    if (frame_.empty()) continue;
    const auto bytes = frame_.bytes();
    // Stores an offset rather than a pointer, because the insert below may move the buffer. The
    // bytes are copied since frame_ is filled again in the next round.
    framed_.push_back({batchBytes_.size(), bytes.size(), r.count - r.oversized});
    batchBytes_.insert(batchBytes_.end(), bytes.begin(), bytes.end());
    if (batchBytes_.size() >= kMaxBatchBytes) Flush();
  }
}

void FrameSender::Flush() {
  if (framed_.empty()) return;
  if (!packets_) {
    // FlushStream clears the batch itself, and only once it is all settled; clearing it here would
    // lose the frames of a write that still waits.
    FlushStream();
    return;
  }
  FlushPackets();
  framed_.clear();
  batchBytes_.clear();
}

void FrameSender::OnTimer(Now now) {
  Sender::OnTimer(now);
  // Must come before GiveUpWrite, which may start a new write whose deadline is taken from clock_.
  See(now);
  if (deadline_ && now.mono >= *deadline_) GiveUpWrite(true);
}

SteadyTime FrameSender::NextWake() const {
  const SteadyTime stats = Sender::NextWake();
  return deadline_ ? std::min(stats, *deadline_) : stats;
}

void FrameSender::OnWritable(Now now) {
  See(now);
  if (Blocked()) FlushStream();
}

void FrameSender::Finish() {
  Flush();
  // Each round settles at least the frame the write stopped in.
  while (Blocked()) GiveUpWrite(false);
  // Calls the virtual Flush again, which finds the batch empty by now and returns.
  Sender::Finish();
}

void FrameSender::count(const Framed& f, size_t sent, const std::optional<Error>& err) {
  stats_.cntMetrics += static_cast<int64_t>(f.observations);
  stats_.cntBytes += static_cast<int64_t>(f.length);
  ++stats_.cntWrites;
  if (!err && sent == f.length) return;
  ++stats_.cntWriteErrors;
  if (err) {
    stats_.last_error = err->message;
  } else {
    stats_.last_error = fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                                    f.observations, f.length, sent);
  }
  client_.Reset();
}

void FrameSender::FlushPackets() {
  parts_.clear();
  // The spans are built only now, when the batch no longer grows, as they point straight into
  // batchBytes_.
  for (const Framed& f : framed_) parts_.emplace_back(batchBytes_.data() + f.offset, f.length);
  results_.assign(framed_.size(), WriteResult{});
  client_.WriteEach(parts_, results_);
  for (size_t i = 0; i < framed_.size(); ++i) count(framed_[i], results_[i].n, results_[i].err);
}

// Resumes the write under way or starts one at frame first_. With three 100-byte frames and an
// error after 150 bytes, the first counts as sent, the second fails with 50 bytes sent, and the
// third starts a new write, so a new connection begins on a frame boundary.
void FrameSender::FlushStream() {
  while (first_ < framed_.size()) {
    if (!writing_) {
      writing_ = true;
      writeBase_ = framed_[first_].offset;
      written_ = 0;
      deadline_.reset();
    }
    // Worked out anew in each round: frames appended while the write waited join it, and the
    // offsets of earlier ones stay valid.
    const size_t length = batchBytes_.size() - writeBase_;
    const WriteResult w =
        client_.WriteNow(std::span<const uint8_t>(batchBytes_.data() + writeBase_ + written_, length - written_));
    written_ += w.n;
    const bool whole = written_ >= length;
    // The deadline is set at the first wait only, so a peer that takes a few bytes at a time does
    // not extend it.
    if (!w.err && !whole && client_.WaitFd() >= 0) {
      // The peer takes the rest later; frames it has whole are counted now.
      if (!deadline_) deadline_ = clock_ + client_.WriteTimeout();
      Settle(false, std::nullopt);
      return;
    }
    // Done, failed, or short on a client that cannot wait: the frames
    // after the one it stopped in go in a write of their own.
    Settle(!whole, w.err);
    writing_ = false;
    deadline_.reset();
  }
  first_ = 0;
  framed_.clear();
  batchBytes_.clear();
}

void FrameSender::Settle(bool stopped, const std::optional<Error>& err) {
  for (; first_ < framed_.size(); ++first_) {
    const Framed& f = framed_[first_];
    // Offsets count from the start of the batch but written_ from the start of this write: a frame
    // at 300 in a write begun at 200 starts at byte 100.
    const size_t start = f.offset - writeBase_;
    if (written_ >= start + f.length) {
      count(f, f.length, std::nullopt);
      continue;
    }
    if (stopped) {
      count(f, written_ > start ? written_ - start : 0, err);
      // Steps past the failed frame, so it is neither counted again nor resent, and each
      // GiveUpWrite makes progress.
      ++first_;
    }
    return;
  }
}

void FrameSender::GiveUpWrite(bool timedOut) {
  if (!Blocked()) return;
  const Error err = client_.AbandonWrite(written_, batchBytes_.size() - writeBase_, timedOut);
  Settle(true, err);
  writing_ = false;
  deadline_.reset();
  // The remaining frames get a fresh write, which may block again under a new deadline.
  FlushStream();
}

StreamSender::StreamSender(Client& client, std::string_view agentName, LogLine log, Now start)
    : FrameSender("sendGobsToAggregatorStream", aggregator::kStreamFrameSize, client, agentName, std::move(log),
                  start) {}

void StreamSender::OnSample(Sample sample, Now now) {
  See(now);
  AddCountMetric(sample);
  SendFrames(sample);
}

// Paced datagrams

namespace {

// Nanoseconds into the current wall-clock second, and that second as Ts.
struct SecondPhase {
  ts::Ts second;
  int64_t ns;
};

// Division rounds toward zero, so times before the epoch need the correction: -1 ns gives second 0
// and ns -1, which becomes second -1 and ns 999,999,999.
SecondPhase PhaseOf(WallTime t) {
  const int64_t sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = sinceEpoch / 1'000'000'000;
  int64_t ns = sinceEpoch % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  return {static_cast<ts::Ts>(secs), ns};
}

constexpr int64_t kPacingStartNs = 29'000'000;

}  // namespace

PacketSender::PacketSender(Client& client, std::string_view agentName, LogLine log, Now start,
                           std::chrono::nanoseconds paceOffset)
    : FrameSender("sendGobsToAggregatorPacket", aggregator::kDatagramFrameSize, client, agentName, std::move(log),
                  start),
      paceOrigin_(start.mono + std::chrono::duration_cast<SteadyTime::duration>(paceOffset)),
      nextPace_(paceOrigin_ + kPacingPeriod) {}

SteadyTime PacketSender::NextGridPoint(Now now) const {
  SteadyTime next = paceOrigin_ + kPacingPeriod;
  // Gives the grid point strictly after now: 60 ms past the origin, 60 / 29 + 1 = 3 periods, so 87
  // ms; at exactly 58 ms it is 87 ms as well.
  if (now.mono >= paceOrigin_) next = paceOrigin_ + ((now.mono - paceOrigin_) / kPacingPeriod + 1) * kPacingPeriod;
  // A step within the first 29 ms of its second does nothing: sleep through.
  int64_t phase = PhaseOf(now.wall + std::chrono::duration_cast<WallTime::duration>(next - now.mono)).ns;
  while (phase <= kPacingStartNs) {
    next += kPacingPeriod;
    phase += std::chrono::nanoseconds(kPacingPeriod).count();
  }
  return next;
}

SteadyTime PacketSender::NextWake() const {
  const SteadyTime stats = FrameSender::NextWake();
  // The pacing grid only wakes the loop while a sample waits.
  return pending_.empty() ? stats : std::min(stats, nextPace_);
}

void PacketSender::OnTimer(Now now) {
  FrameSender::OnTimer(now);
  if (pending_.empty() || now.mono < nextPace_) return;
  // Moved on before the step and computed from now, so a late wake runs one step instead of making
  // up the missed ones.
  nextPace_ = NextGridPoint(now);
  const int64_t n = PhaseOf(now.wall).ns;
  if (n > kPacingStartNs) Step(n > kPacingWindowNs, std::chrono::nanoseconds(n - kPacingStartNs));
}

void PacketSender::SendPending() {
  Sample s = std::move(pending_.front());
  pending_.pop_front();
  // Counts points, including the count metric, not samples.
  sent_ += static_cast<int64_t>(s.Points.size());
  SendFrames(s);
}

void PacketSender::Step(bool flushAll, std::chrono::nanoseconds elapsed) {
  if (pending_.empty()) return;
  if (flushAll) {
    for (const Sample& s : pending_) SendFrames(s);
    Flush();
    pending_.clear();
    sent_ = 0;
    return;
  }
  // Whole windows only: for an elapsed time under 725 ms this is 0. With avg_ 100 and sent_ 40 the
  // budget is then min(-40, 325 / 50 = 6) = -40 and the target 0, so the loop below, which sends
  // before it checks, stops after one sample.
  const int64_t windows = elapsed.count() / kPacingWindowNs;
  const int64_t budget =
      std::min(static_cast<int64_t>(std::trunc(static_cast<double>(windows) * avg_ - static_cast<double>(sent_))),
               (static_cast<int64_t>(std::trunc(3 * avg_)) + 25) / 50);
  const int64_t target = sent_ + budget;
  while (!pending_.empty()) {
    SendPending();
    if (sent_ >= target) break;
  }
  Flush();
}

// Sorts by age and arrival: a sample from an earlier second is framed at once, one inside the
// window is queued, and a later one is framed after whatever still waits.
void PacketSender::OnSample(Sample sample, Now now) {
  const SecondPhase phase = PhaseOf(now.wall);
  AddCountMetric(sample);
  if (sample.Timestamp < phase.second) {
    SendFrames(sample);
  } else if (phase.ns < kPacingWindowNs) {
    // nextPace_ goes stale while the queue is empty, so the first sample queued sets it again.
    if (pending_.empty()) nextPace_ = NextGridPoint(now);
    queued_ += static_cast<int64_t>(sample.Points.size());
    pending_.push_back(std::move(sample));
  } else {
    if (!pending_.empty()) Step(true, {});
    if (queued_ != 0) {
      // A moving average that gives the new count a weight of 1/15: 250 queued points and an
      // average of 100 give (250 + 1400) / 15 = 110.
      avg_ = (static_cast<double>(queued_) + 14 * avg_) / 15;
      queued_ = 0;
    }
    SendFrames(sample);
  }
}

void PacketSender::Finish() {
  // Empties the pacing queue into the batch first, since the base Finish knows only about the
  // batch.
  Step(true, {});
  FrameSender::Finish();
}

std::unique_ptr<Sender> NewSender(Client& client, bool binary, std::string_view agentName, LogLine log,
                                  Now start) {
  if (!binary) return std::make_unique<TextSender>(client, agentName, std::move(log), start);
  if (!client.IsPacketOriented()) return std::make_unique<StreamSender>(client, agentName, std::move(log), start);
  // A random phase for the pacing grid, so that agents on one host do not
  // send in step.
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // Both ends of the distribution are inclusive, hence the -1: an offset of a full period would be
  // the same grid as 0.
  const auto offset = std::chrono::nanoseconds(
      std::uniform_int_distribution<int64_t>(0, std::chrono::nanoseconds(kPacingPeriod).count() - 1)(rng));
  return std::make_unique<PacketSender>(client, agentName, std::move(log), start, offset);
}

}  // namespace hm::aggregator
