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

Sender::Sender(std::string name, Client& client, std::string_view agentName, LogLine log, Now start)
    : client_(client),
      name_(std::move(name)),
      countMetric_(agentName.empty() ? "" : CountMetricName(agentName)),
      log_(std::move(log)),
      nextStats_(start.mono + kStatsInterval) {}

void Sender::OnTimer(Now now) {
  if (now.mono < nextStats_) return;
  if (log_) log_(stats_.Line(name_ + "(" + client_.Addr() + ")"));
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
  sample.Add(countMetric_, static_cast<double>(sample.Points.size()), telemetry::kCount);
}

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
  datagrams_.Finish(send);
}

void TextSender::write(std::string_view datagram) {
  ++stats_.cntWrites;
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
    if (frame_.empty()) continue;
    const auto bytes = frame_.bytes();
    framed_.push_back({batchBytes_.size(), bytes.size(), r.count - r.oversized});
    batchBytes_.insert(batchBytes_.end(), bytes.begin(), bytes.end());
    if (batchBytes_.size() >= kMaxBatchBytes) Flush();
  }
}

void FrameSender::Flush() {
  if (framed_.empty()) return;
  if (packets_) {
    FlushPackets();
  } else {
    FlushStream();
  }
  framed_.clear();
  batchBytes_.clear();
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
  for (const Framed& f : framed_) parts_.emplace_back(batchBytes_.data() + f.offset, f.length);
  results_.assign(framed_.size(), WriteResult{});
  client_.WriteEach(parts_, results_);
  for (size_t i = 0; i < framed_.size(); ++i) count(framed_[i], results_[i].n, results_[i].err);
}

void FrameSender::FlushStream() {
  size_t first = 0;
  while (first < framed_.size()) {
    const size_t base = framed_[first].offset;
    const WriteResult w =
        client_.Write(std::span<const uint8_t>(batchBytes_.data() + base, batchBytes_.size() - base));
    size_t i = first;
    for (; i < framed_.size(); ++i) {
      const Framed& f = framed_[i];
      const size_t start = f.offset - base;
      if (w.n >= start + f.length) {
        count(f, f.length, std::nullopt);
        continue;
      }
      // The write stopped within this frame: it failed, and the frames
      // after it go in a write of their own.
      count(f, w.n > start ? w.n - start : 0, w.err);
      break;
    }
    first = i + 1;
  }
}

StreamSender::StreamSender(Client& client, std::string_view agentName, LogLine log, Now start)
    : FrameSender("sendGobsToAggregatorStream", aggregator::kStreamFrameSize, client, agentName, std::move(log),
                  start) {}

void StreamSender::OnSample(Sample sample, Now) {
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
  const SteadyTime stats = Sender::NextWake();
  // The pacing grid only wakes the loop while a sample waits.
  return pending_.empty() ? stats : std::min(stats, nextPace_);
}

void PacketSender::OnTimer(Now now) {
  Sender::OnTimer(now);
  if (pending_.empty() || now.mono < nextPace_) return;
  nextPace_ = NextGridPoint(now);
  const int64_t n = PhaseOf(now.wall).ns;
  if (n > kPacingStartNs) Step(n > kPacingWindowNs, std::chrono::nanoseconds(n - kPacingStartNs));
}

void PacketSender::SendPending() {
  Sample s = std::move(pending_.front());
  pending_.pop_front();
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

void PacketSender::OnSample(Sample sample, Now now) {
  const SecondPhase phase = PhaseOf(now.wall);
  AddCountMetric(sample);
  if (sample.Timestamp < phase.second) {
    SendFrames(sample);
  } else if (phase.ns < kPacingWindowNs) {
    if (pending_.empty()) nextPace_ = NextGridPoint(now);
    queued_ += static_cast<int64_t>(sample.Points.size());
    pending_.push_back(std::move(sample));
  } else {
    if (!pending_.empty()) Step(true, {});
    if (queued_ != 0) {
      avg_ = (static_cast<double>(queued_) + 14 * avg_) / 15;
      queued_ = 0;
    }
    SendFrames(sample);
  }
}

void PacketSender::Finish() {
  Step(true, {});
  Sender::Finish();
}

// Driving

void RunSender(Sender& sender, const Chan<Sample>& samples) {
  // A plain receive rather than a select: a producer wakes a plain receiver
  // only after releasing the queue's lock, so the woken loop does not block
  // on that lock again at once (one wake instead of two on a single CPU).
  for (;;) {
    auto got = samples.RecvUntil(sender.NextWake());
    if (got) {
      // What else is queued by now goes out in the same writes.
      for (; got; got = samples.TryRecv()) sender.OnSample(std::move(*got), Now::Read());
      sender.Flush();
    }
    if (got.error() == RecvError::Closed) break;
    sender.OnTimer(Now::Read());
  }
  sender.Finish();
}

void SendTextToAggregator(const Chan<Sample>& samples, std::unique_ptr<Client> client, std::string_view agentName,
                          LogLine log) {
  TextSender sender(*client, agentName, std::move(log), Now::Read());
  RunSender(sender, samples);
  (void)client->Close();
}

void SendGobsToAggregator(const Chan<Sample>& samples, std::unique_ptr<Client> client, std::string_view agentName,
                          LogLine log) {
  if (client->IsPacketOriented()) {
    // A random phase for the pacing grid, so that agents on one host do not
    // send in step.
    std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    const auto offset = std::chrono::nanoseconds(
        std::uniform_int_distribution<int64_t>(0, std::chrono::nanoseconds(kPacingPeriod).count() - 1)(rng));
    PacketSender sender(*client, agentName, std::move(log), Now::Read(), offset);
    RunSender(sender, samples);
  } else {
    StreamSender sender(*client, agentName, std::move(log), Now::Read());
    RunSender(sender, samples);
  }
  (void)client->Close();
}

}  // namespace hm::aggregator
