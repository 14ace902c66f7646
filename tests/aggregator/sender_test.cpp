#include "aggregator/sender.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_aggregator.h"
#include "support/temp_dir.h"

namespace hm::aggregator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kAgent = "hm-redis-metrics";
constexpr std::string_view kCountMetric = "agents.hm_redis_metrics.metrics_sent.count";
constexpr ts::Ts kSecond = 1'700'000'000;

// An aggregator stand-in that keeps every write; it can be told to fail
// writes or take only part of them.
class RecordingClient final : public Client {
 public:
  explicit RecordingClient(bool packet = true) : packet_(packet) {}
  std::string Addr() const override { return "rec"; }
  Status Close() override { return {}; }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override { ++resets; }
  WriteResult Write(std::span<const uint8_t> b) override {
    writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    if (failNext) {
      failNext = false;
      return {0, Error("boom")};
    }
    if (shortNext) {
      shortNext = false;
      return {b.size() - 1, std::nullopt};
    }
    return {b.size(), std::nullopt};
  }
  // Host fields of the frames written, one per frame.
  std::vector<uint64_t> FrameHosts() const {
    std::vector<uint64_t> out;
    for (const auto& w : writes) out.push_back(fakes::DecodeFrame(w).host);
    return out;
  }

  std::vector<std::string> writes;
  int resets = 0;
  bool failNext = false;
  bool shortNext = false;

 private:
  bool packet_;
};

Sample MakeSample(uint64_t host, ts::Ts t, int metrics, size_t nameLen = 20) {
  Sample s = telemetry::NewSample(host, t);
  for (int i = 0; i < metrics; ++i) {
    std::string name = fmt::format("m{}", i);
    name.resize(std::max(nameLen, name.size()), 'x');
    s.Add(name, i, 'g');
  }
  return s;
}

// A sample handed over and written, as the loop does when nothing else is
// queued.
void Send(Sender& sender, Sample sample, Now now) {
  sender.OnSample(std::move(sample), now);
  sender.Flush();
}

// The frames of a stream write, split at their length fields.
std::vector<std::string> SplitFrames(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 2) {
    const size_t len = (static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]);
    if (len < 2 || len > bytes.size()) break;
    out.emplace_back(bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  return out;
}

// All records of frames, by name.
std::map<std::string, telemetry::Specimen> Records(const std::vector<std::string>& frames) {
  std::map<std::string, telemetry::Specimen> out;
  for (const auto& f : frames)
    for (auto& r : fakes::DecodeFrame(f).records) out[r.Name] = r;
  return out;
}

// A clock for the state machines: mono and wall advance together from a
// whole wall-clock second.
struct TestClock {
  SteadyTime t0 = SteadyTime() + 1000s;
  WallTime w0 = WallTime(std::chrono::seconds(kSecond));
  Now At(std::chrono::nanoseconds d) const {
    return {t0 + std::chrono::duration_cast<SteadyTime::duration>(d),
            w0 + std::chrono::duration_cast<WallTime::duration>(d)};
  }
  Now At(SteadyTime mono) const { return At(mono - t0); }
};

struct LogLines {
  std::vector<std::string> lines;
  LogLine Fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// The text framing

TEST(TextSenderTest, ASampleOf100MetricsGives101LinesInDatagramsOfAbout508Bytes) {
  RecordingClient client;
  LogLines log;
  TestClock clock;
  TextSender sender(client, kAgent, log.Fn(), clock.At(0s));
  Send(sender, MakeSample(42, kSecond, 100), clock.At(0s));
  Send(sender, MakeSample(42, kSecond, 0), clock.At(0s));  // empty: ignored

  std::string all;
  int64_t bytes = 0;
  for (size_t i = 0; i < client.writes.size(); ++i) {
    const auto& w = client.writes[i];
    const bool last = i + 1 == client.writes.size();
    // Full datagrams end with their last line; the sample's last one with "\n".
    EXPECT_EQ(w.back() == '\n', last);
    if (!last) {
      EXPECT_GE(w.size(), 508u);
    }
    bytes += static_cast<int64_t>(w.size());
    EXPECT_LT(w.size(), 508u + 64);
    all += w + (last ? "" : "\n");
  }
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 101u);
  EXPECT_THAT(lines, ::testing::Contains("42 " + std::string(kCountMetric) + " 100 c"));
  EXPECT_EQ(sender.Stats().cntMetrics, 101);
  EXPECT_EQ(sender.Stats().cntWrites, static_cast<int64_t>(client.writes.size()));
  EXPECT_EQ(sender.Stats().cntBytes, bytes);
}

TEST(TextSenderTest, RefusesAStreamClient) {
  RecordingClient stream(false);
  EXPECT_THAT([&] { TextSender(stream, kAgent, {}, Now::Read()); },
              ::testing::ThrowsMessage<Fault>("plain over unix socket not yet supported"));
}

TEST(TextSenderTest, DummySinkReceivesEveryDatagramLineByLine) {
  auto client = NewClient("auto", std::string(kDummyAddress));
  ASSERT_TRUE(client.has_value());
  LogLines log;
  auto sender = NewSender(**client, false, "", log.Fn(), Now::Read());
  Send(*sender, MakeSample(0, kSecond, 30), Now::Read());
  sender->Finish();
  const std::string got = DummyContents();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 30);  // no count metric without a name
  EXPECT_THAT(got, HasSubstr("m7xxxxxxxxxxxxxxxxxx 7 g\n"));
  ASSERT_EQ(log.lines.size(), 1u);
  // The sink added one "\n" after the full first datagram.
  EXPECT_EQ(log.lines[0],
            "SendToAggregator(dummy) (exiting): cntMetrics=30  cntBytes=" + std::to_string(got.size() - 1) +
                "  cntWrites=2  cntWriteErrors=0 (last error: <nil>)");
}

TEST(TextSenderTest, CountsFailedAndShortWritesAndCarriesOn) {
  RecordingClient client;
  LogLines log;
  TestClock clock;
  TextSender sender(client, "", log.Fn(), clock.At(0s));
  client.failNext = true;
  Send(sender, MakeSample(0, kSecond, 1), clock.At(0s));
  EXPECT_EQ(sender.Stats().last_error, "boom");
  client.shortNext = true;
  Send(sender, MakeSample(0, kSecond, 1), clock.At(0s));
  Send(sender, MakeSample(0, kSecond, 1), clock.At(0s));
  EXPECT_EQ(client.writes.size(), 3u);
  EXPECT_EQ(sender.Stats().cntWriteErrors, 2);
  EXPECT_EQ(sender.Stats().last_error, "error sending packet (25 bytes) to aggregator: sent 24 bytes");
}

// Statistics every 10 minutes on the injected clock.
TEST(SenderStatsTest, LoggedAndResetEveryTenMinutes) {
  RecordingClient client;
  LogLines log;
  TestClock clock;
  StreamSender sender(client, "", log.Fn(), clock.At(0s));
  EXPECT_EQ(sender.NextWake(), clock.At(10min).mono);
  Send(sender, MakeSample(0, kSecond, 2), clock.At(1s));
  sender.OnTimer(clock.At(10min - 1ms));
  EXPECT_TRUE(log.lines.empty());
  sender.OnTimer(clock.At(10min));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "sendGobsToAggregatorStream(rec): cntMetrics=2  cntBytes=" + std::to_string(client.writes[0].size()) +
                "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(sender.Stats().cntMetrics, 0);
  // A loop that was busy past several intervals logs once and keeps the grid.
  sender.OnTimer(clock.At(35min));
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(sender.NextWake(), clock.At(40min).mono);
}

// The stream framing on a real unix socket

TEST(StreamSenderTest, FramesFollowEachOtherAndAPeerThatLeavesIsReconnected) {
  testing::TempDir dir;
  fakes::UnixAggregator agg(dir.File("agg.sock"));
  agg.Listen();
  auto client = UnixClient(agg.path());
  LogLines log;
  TestClock clock;
  StreamSender sender(*client, kAgent, log.Fn(), clock.At(0s));

  Send(sender, MakeSample(7, kSecond, 1000), clock.At(0s));
  auto conn = agg.Accept();
  ASSERT_TRUE(conn);
  std::vector<std::string> frames;
  size_t records = 0;
  while (records < 1001) {
    auto f = conn->NextFrame();
    ASSERT_TRUE(f);
    EXPECT_LE(f->size(), aggregator::kStreamFrameSize);
    records += fakes::DecodeFrame(*f).count;
    frames.push_back(*f);
  }
  EXPECT_GT(frames.size(), 1u);
  auto got = Records(frames);
  EXPECT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[std::string(kCountMetric)].Value, 1000);
  EXPECT_EQ(fakes::DecodeFrame(frames[0]).host, 7u);
  EXPECT_EQ(fakes::DecodeFrame(frames[0]).timestamp, kSecond);

  // The aggregator closes the connection: the next write fails and is
  // counted, the one after reconnects.
  conn->Close();
  Send(sender, MakeSample(8, kSecond, 3), clock.At(0s));
  EXPECT_EQ(sender.Stats().cntWriteErrors, 1);
  Send(sender, MakeSample(9, kSecond, 3), clock.At(0s));
  auto second = agg.Accept();
  ASSERT_TRUE(second);
  auto f = second->NextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(fakes::DecodeFrame(*f).host, 9u);
  EXPECT_EQ(fakes::DecodeFrame(*f).count, 4);
  EXPECT_EQ(sender.Stats().cntWriteErrors, 1);
}

bool Writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
}

// A peer that stops reading: the rest of the write waits in the sender,
// which says so, until the peer reads again or the write's deadline passes.
TEST(StreamSenderTest, AWriteThePeerCannotTakeYetWaitsUntilWritableOrItsDeadline) {
  for (bool peerReads : {true, false}) {
    SCOPED_TRACE(peerReads ? "the peer reads again" : "the peer never reads");
    testing::TempDir dir;
    fakes::UnixAggregator agg(dir.File("agg.sock"));
    agg.Listen();
    auto client = UnixClient(agg.path(), 100ms);
    TestClock clock;
    LogLines log;
    StreamSender sender(*client, "", log.Fn(), clock.At(0s));
    int sent = 0;
    while (!sender.Blocked() && sent < 1000) {
      Send(sender, MakeSample(1, kSecond, 2000), clock.At(1s));
      ++sent;
    }
    ASSERT_TRUE(sender.Blocked()) << "the socket buffers never filled";
    ASSERT_GE(sender.BlockedFd(), 0);
    // Its deadline counts from the write that had to wait.
    EXPECT_EQ(sender.NextWake(), clock.At(1s + 100ms).mono);
    sender.OnTimer(clock.At(1s + 99ms));
    EXPECT_TRUE(sender.Blocked());
    EXPECT_EQ(sender.Stats().cntWriteErrors, 0);

    auto conn = agg.Accept();
    ASSERT_TRUE(conn);
    if (peerReads) {
      int64_t records = 0;
      for (int frames = 0; sender.Blocked() || records < 2000LL * sent; ++frames) {
        auto f = conn->NextFrame(30s);
        ASSERT_TRUE(f) << "after " << frames << " frames";
        records += fakes::DecodeFrame(*f).count;
        if (sender.Blocked() && Writable(sender.BlockedFd())) sender.OnWritable(clock.At(1s));
      }
      EXPECT_EQ(records, 2000LL * sent);
      EXPECT_EQ(sender.Stats().cntWriteErrors, 0);
      EXPECT_EQ(sender.NextWake(), clock.At(10min).mono);
      continue;
    }
    sender.OnTimer(clock.At(1s + 100ms));
    EXPECT_EQ(sender.Stats().cntWriteErrors, 1);
    EXPECT_THAT(sender.Stats().last_error.value_or(""), HasSubstr("UnixClient.Write: timed out after 100ms (nr="));
    // The rest of the batch went on a new connection.
    EXPECT_TRUE(agg.Accept(5s));
    sender.Finish();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(log.lines[0], HasSubstr("(exiting): "));
    EXPECT_FALSE(sender.Blocked());
  }
}

TEST(FrameSenderTest, ANameTooLongForARecordIsLeftOutAndTheRestIsSent) {
  RecordingClient client;
  TestClock clock;
  StreamSender sender(client, kAgent, {}, clock.At(0s));
  Sample s = MakeSample(1, kSecond, 3);
  s.Add(std::string(300, 'n'), 1, 'g');
  Send(sender, std::move(s), clock.At(0s));
  EXPECT_EQ(Records(client.writes).size(), 4u);  // 3 + the count metric
  EXPECT_EQ(sender.Stats().cntMetrics, 4);
  EXPECT_THAT(*sender.Stats().last_error, HasSubstr("left out"));
}

TEST(FrameSenderTest, FailedAndShortWritesAreCountedAndResetTheClient) {
  // The stream writes frame by frame, the packet sender in batches: both
  // account for each frame alike.
  for (bool packet : {false, true}) {
    SCOPED_TRACE(packet ? "packet" : "stream");
    RecordingClient client(packet);
    TestClock clock;
    std::unique_ptr<Sender> sender;
    if (packet) {
      sender = std::make_unique<PacketSender>(client, "", LogLine{}, clock.At(0s), 0ns);
    } else {
      sender = std::make_unique<StreamSender>(client, "", LogLine{}, clock.At(0s));
    }
    // Older than the current second: the packet sender sends at once.
    client.failNext = true;
    Send(*sender, MakeSample(1, kSecond - 1, 1), clock.At(0s));
    client.shortNext = true;
    Send(*sender, MakeSample(1, kSecond - 1, 1), clock.At(0s));
    Send(*sender, MakeSample(1, kSecond - 1, 1), clock.At(0s));
    EXPECT_EQ(client.resets, 2);
    EXPECT_EQ(sender->Stats().cntWrites, 3);
    EXPECT_EQ(sender->Stats().cntWriteErrors, 2);
    EXPECT_EQ(sender->Stats().last_error, "error sending gob (1 obs 46 bytes) to aggregator: sent 45 bytes");
  }
}

TEST(StreamSenderTest, QueuedSamplesGoOutInOneWriteAndAFailedFrameAloneIsLost) {
  const struct {
    const char* name;
    bool failFirst, shortFirst;
    std::vector<std::vector<uint64_t>> writes;  // frame hosts per write
    int64_t errors;
  } cases[] = {
      {"all written", false, false, {{1, 2, 3}}, 0},
      // The first frame fails: the other two go again, reconnected.
      {"write fails", true, false, {{1, 2, 3}, {2, 3}}, 1},
      // The write stops one byte short: only the last frame is lost.
      {"write short", false, true, {{1, 2, 3}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client(false);
    TestClock clock;
    StreamSender sender(client, "", {}, clock.At(0s));
    client.failNext = c.failFirst;
    client.shortNext = c.shortFirst;
    for (uint64_t h = 1; h <= 3; ++h) sender.OnSample(MakeSample(h, kSecond, 2), clock.At(0s));
    sender.Flush();
    std::vector<std::vector<uint64_t>> got;
    for (const auto& w : client.writes) {
      std::vector<uint64_t> hosts;
      for (const auto& f : SplitFrames(w)) hosts.push_back(fakes::DecodeFrame(f).host);
      got.push_back(hosts);
    }
    EXPECT_EQ(got, c.writes);
    EXPECT_EQ(sender.Stats().cntWrites, 3);  // each frame once
    EXPECT_EQ(sender.Stats().cntMetrics, 6);
    EXPECT_EQ(sender.Stats().cntWriteErrors, c.errors);
    EXPECT_EQ(client.resets, c.errors);
  }
}

// Pacing of the packet sender on the injected clock

class PacingTest : public ::testing::Test {
 protected:
  // Runs every timer due up to d. sentAt_ holds when each frame went out
  // (ms since the second began), from a timer or at arrival.
  void RunUntil(std::chrono::milliseconds d) {
    while (sender_.NextWake() <= clock_.At(d).mono) {
      const Now now = clock_.At(sender_.NextWake());
      const size_t before = client_.writes.size();
      sender_.OnTimer(now);
      for (size_t i = before; i < client_.writes.size(); ++i) {
        sentAt_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now.mono - clock_.t0).count());
      }
    }
  }
  void Arrive(uint64_t host, std::chrono::milliseconds at, ts::Ts stamp = kSecond) {
    const size_t before = client_.writes.size();
    Send(sender_, MakeSample(host, stamp, 5), clock_.At(at));
    sentAt_.insert(sentAt_.end(), client_.writes.size() - before, at.count());
  }

  RecordingClient client_;
  LogLines log_;
  TestClock clock_;
  PacketSender sender_{client_, kAgent, log_.Fn(), clock_.At(0s), 0ns};
  std::vector<int64_t> sentAt_;
};

TEST_F(PacingTest, IdleSenderSleepsUntilTheStatisticsInterval) {
  EXPECT_EQ(sender_.NextWake(), clock_.At(10min).mono);
  Arrive(1, 5ms);
  // The next 29-ms grid point past the first 29 ms of the second: a step at
  // 29 ms would do nothing.
  EXPECT_EQ(sender_.NextWake(), clock_.At(58ms).mono);
  RunUntil(200ms);
  EXPECT_EQ(client_.FrameHosts(), std::vector<uint64_t>{1});
  EXPECT_EQ(sender_.NextWake(), clock_.At(10min).mono);
}

TEST_F(PacingTest, AnOlderSampleGoesOutAtOnce) {
  Arrive(1, 100ms, kSecond - 1);
  EXPECT_EQ(client_.FrameHosts(), std::vector<uint64_t>{1});
  EXPECT_EQ(sender_.Pending(), 0u);
}

TEST_F(PacingTest, NoStepInTheFirst29Ms) {
  Arrive(1, 5ms);
  RunUntil(29ms);  // the step at 29 ms is not past 29 ms
  EXPECT_TRUE(client_.writes.empty());
  RunUntil(999ms);
  EXPECT_THAT(sentAt_, ElementsAre(58));
}

TEST_F(PacingTest, EarlySamplesGoOutOnePerStepInOrder) {
  Arrive(1, 100ms);
  Arrive(2, 100ms);
  Arrive(3, 100ms);
  EXPECT_TRUE(client_.writes.empty());
  RunUntil(999ms);
  EXPECT_EQ(client_.FrameHosts(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_THAT(sentAt_, ElementsAre(116, 145, 174));
  // Every frame carries the count metric.
  EXPECT_EQ(Records(client_.writes)[std::string(kCountMetric)].Value, 5);
}

TEST_F(PacingTest, SamplesAt100_200_300MsGoOutAtTheNextStepAfterEach) {
  Arrive(1, 100ms);
  RunUntil(200ms);
  Arrive(2, 200ms);
  RunUntil(300ms);
  Arrive(3, 300ms);
  RunUntil(999ms);
  EXPECT_EQ(client_.FrameHosts(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_THAT(sentAt_, ElementsAre(116, 203, 319));
}

TEST_F(PacingTest, WhatStillWaitsAfter725MsGoesOutAtTheNextStep) {
  for (uint64_t h = 1; h <= 30; ++h) Arrive(h, 100ms);
  RunUntil(725ms);
  EXPECT_EQ(client_.writes.size(), 22u);  // one per step, 116 ms to 725 ms
  RunUntil(754ms);                        // the first step past 725 ms flushes
  EXPECT_EQ(client_.writes.size(), 30u);
  EXPECT_EQ(sentAt_.back(), 754);
  std::vector<uint64_t> want;
  for (uint64_t h = 1; h <= 30; ++h) want.push_back(h);
  EXPECT_EQ(client_.FrameHosts(), want);
}

TEST_F(PacingTest, ALateSampleFlushesThePendingOnesFirstAndUpdatesTheAverage) {
  Arrive(1, 100ms);
  Arrive(2, 110ms);
  Arrive(3, 800ms);
  EXPECT_EQ(client_.FrameHosts(), (std::vector<uint64_t>{1, 2, 3}));
  // 12 metrics were queued in the second (two samples of 5 + count metric).
  EXPECT_DOUBLE_EQ(sender_.Avg(), (12 + 14 * 100.0) / 15);
}

TEST_F(PacingTest, FinishFlushesAndLogsTheExitingLine) {
  Arrive(1, 100ms);
  Arrive(2, 100ms);
  sender_.Finish();
  EXPECT_EQ(client_.FrameHosts(), (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_THAT(log_.lines[0], ::testing::StartsWith("sendGobsToAggregatorPacket(rec) (exiting): cntMetrics=12  "));
}

}  // namespace
}  // namespace hm::aggregator
