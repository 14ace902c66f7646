#include "aggregator/uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/runtime/loop_thread.h"
#include "aggregator/client.h"
#include "aggregator/sender.h"
#include "base/fake_loop_clock.h"
#include "base/thread.h"
#include "fakes/fake_aggregator.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hm::aggregator {
namespace {

using ::hm::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// Selection rounds on a clock that moves only between rounds, by the retry
// interval.
class SelectionTest : public ::testing::Test {
 protected:
  Result<std::string> Select(const std::vector<std::string>& uris, bool binary) {
    UriSelection selection(uris, binary, now_);
    for (;;) {
      auto got = selection.Attempt(now_);
      if (!got) return std::unexpected(got.error());
      if (*got) return **got;
      now_ += kSelectionRetry;
      ++retries_;
      if (onRetry_) onRetry_(retries_);
    }
  }
  std::string Log() { return log_.Text(); }

  hm::testing::LogCapture log_;
  TempDir dir_;
  MonoTime now_{};
  int retries_ = 0;
  std::function<void(int)> onRetry_;
  fakes::UdpAggregator udp_;
};

TEST_F(SelectionTest, AMissingSocketIsRetriedFor4SecondsAndTheWindowIsShared) {
  const std::string first = dir_.File("first.sock"), second = dir_.File("second.sock");
  auto uri = Select({first, second, udp_.Addr()}, true);
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, udp_.Addr());
  // Attempts at 0, 0.3, ... 4.2 s on the first; one on the second.
  EXPECT_EQ(retries_, 14);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Ignoring aggregator URI " + first + ": UnixClient.Write: cannot connect"));
  EXPECT_THAT(log, HasSubstr("Ignoring aggregator URI " + second + ": UnixClient.Write: cannot connect"));
  EXPECT_THAT(log, HasSubstr("Using aggregator URI " + udp_.Addr()));
}

TEST_F(SelectionTest, AListenerThatAppearsWithinTheWindowIsUsed) {
  fakes::UnixAggregator agg(dir_.File("agg.sock"));
  onRetry_ = [&](int n) {
    if (n == 3) agg.Listen();
  };
  auto uri = Select({agg.path(), udp_.Addr()}, true);
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, agg.path());
  EXPECT_EQ(retries_, 3);
  EXPECT_THAT(Log(), Not(HasSubstr("Ignoring")));
}

TEST_F(SelectionTest, TextLinesOnAStreamSocketAreRefusedOnceWithoutRetries) {
  fakes::UnixAggregator agg(dir_.File("agg.sock"));
  agg.Listen();
  auto uri = Select({agg.path(), udp_.Addr()}, false);
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, udp_.Addr());
  EXPECT_EQ(retries_, 0);
  EXPECT_THAT(Log(),
              HasSubstr("Ignoring aggregator URI " + agg.path() + ": plain over unix socket not yet supported"));
}

// Giving a URI up at once follows the error's cause, whatever its text.
TEST(RetryCannotHelpTest, FollowsTheCauseNotTheText) {
  EXPECT_TRUE(RetryCannotHelp(Error("plain over unix socket not yet supported", "error", Cause::Unsupported)));
  EXPECT_TRUE(RetryCannotHelp(Error("framing not carried here", "error", Cause::Unsupported)));
  EXPECT_TRUE(RetryCannotHelp(aggregator::ErrSocketTypeNotSupported()));
  EXPECT_FALSE(RetryCannotHelp(Error("plain over unix socket not yet supported")));
  EXPECT_FALSE(RetryCannotHelp(Error("socket type not supported by OS")));
  EXPECT_FALSE(RetryCannotHelp(Error("UnixClient.Write: cannot connect", "error", Cause::NotExist)));
}

TEST_F(SelectionTest, NoUsableURIIsAnError) {
  auto uri = Select({dir_.File("none.sock"), "no-port"}, true);
  ASSERT_FALSE(uri.has_value());
  EXPECT_EQ(uri.error().message, "No valid aggregator URIs");
}

telemetry::Sample MakeSample(uint64_t host, ts::Ts t, int metrics) {
  telemetry::Sample s = telemetry::NewSample(host, t);
  for (int i = 0; i < metrics; ++i) s.Add("metric_" + std::to_string(i) + "_xxxxxxxxxxxxxxxxxxxx", i, 'g');
  return s;
}

// The sender's slot on a loop driven by the test, on an injected clock.
class SenderOnLoopTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> uris, size_t capacity = 400) {
    samples_ = Chan<telemetry::Sample>(capacity);
    ASSERT_TRUE(token_.Send(1));
    ASSERT_TRUE(token_.Recv());
    seat_ = std::make_unique<SenderSeat>(SenderConfig{.uris = std::move(uris), .binary = true, .agent_name = ""},
                                         samples_, token_);
    seat_->Start(*loop_, {});
  }
  // Turns of the loop until done() holds, taking real time only for the
  // sockets (the clock does not move).
  template <typename Done>
  bool TurnUntil(Done done) {
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      loop_->RunReady();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void Turn(int n = 3) {
    for (int i = 0; i < n; ++i) loop_->RunReady();
  }

  hm::testing::LogCapture log_;
  TempDir dir_;
  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>(100ms);
  std::unique_ptr<Loop> loop_ = Loop::Create(clock_).value();
  Chan<telemetry::Sample> samples_;
  Chan<int> token_{1};
  std::unique_ptr<SenderSeat> seat_;
};

// The retries are timers on the loop's clock: between them the loop runs
// the rest of its work, and nothing sleeps.
TEST_F(SenderOnLoopTest, SelectionRetriesOnTheLoopsTimerThenSends) {
  fakes::UdpAggregator udp;
  const std::string missing = dir_.File("missing.sock");
  Start({missing, udp.Addr()});
  for (int retries = 0; retries < 13; ++retries) {
    Turn();
    clock_->Advance(kSelectionRetry);
  }
  Turn();  // 3.9 s: worth one more attempt
  EXPECT_THAT(log_.Text(), Not(HasSubstr("Ignoring")));
  clock_->Advance(kSelectionRetry);
  Turn();
  EXPECT_THAT(log_.Text(), HasSubstr("Ignoring aggregator URI " + missing + ": UnixClient.Write: cannot connect"));
  EXPECT_THAT(log_.Text(), HasSubstr("Using aggregator URI " + udp.Addr()));

  // An older sample goes out in the turn it is queued in.
  ASSERT_EQ(samples_.TrySend(MakeSample(5, ts::Ts(kGridBase.count()) - 1, 3)), SendStatus::Sent);
  Turn(1);
  auto d = udp.Recv(kPatience);
  if (d && d->empty()) d = udp.Recv(kPatience);  // the probe's
  ASSERT_TRUE(d);
  EXPECT_EQ(fakes::DecodeFrame(*d).host, 5u);
  EXPECT_EQ(token_.Size(), 0u);
}

// The loop stops with a sample waiting to be paced and one still queued:
// both go out before the token comes back, and the exiting line says so.
TEST_F(SenderOnLoopTest, WhenTheLoopStopsWhatIsPacedOrQueuedStillGoesOut) {
  fakes::UdpAggregator udp;
  Start({udp.Addr()});
  Turn();
  const auto second = ts::Ts(kGridBase.count());
  ASSERT_EQ(samples_.TrySend(MakeSample(1, second, 3)), SendStatus::Sent);
  Turn();  // taken, and waiting for a pacing step the clock never reaches
  ASSERT_EQ(samples_.Size(), 0u);
  ASSERT_EQ(samples_.TrySend(MakeSample(2, second, 3)), SendStatus::Sent);

  seat_.reset();
  EXPECT_EQ(token_.Size(), 1u);
  std::vector<uint64_t> hosts;
  while (auto d = udp.Recv(2s)) {
    if (!d->empty()) hosts.push_back(fakes::DecodeFrame(*d).host);
  }
  EXPECT_EQ(hosts, (std::vector<uint64_t>{1, 2}));
  EXPECT_THAT(log_.Text(),
              HasSubstr("sendGobsToAggregatorPacket(" + udp.Addr() + ") (exiting): cntMetrics=6  cntBytes="));
}

// A peer that takes nothing more: the sender keeps the rest of its write and
// takes no samples, so that the bounded queue fills; once the peer reads
// again the write completes and the queue drains.
TEST_F(SenderOnLoopTest, AStreamPeerThatStopsReadingHoldsTheQueueUntilItReadsAgain) {
  fakes::UnixAggregator agg(dir_.File("agg.sock"));
  agg.Listen();
  Start({agg.path()}, 8);
  Turn();
  EXPECT_THAT(log_.Text(), HasSubstr("Using aggregator URI " + agg.path()));
  ASSERT_TRUE(agg.Accept()) << "the probe's connection";
  int queued = 0;
  while (samples_.TrySend(MakeSample(1, ts::Ts(kGridBase.count()), 2000)) == SendStatus::Sent) ++queued;
  // Taken until the write had to wait; the rest stays queued, turn after turn.
  Turn(10);
  const size_t held = samples_.Size();
  ASSERT_GT(held, 0u) << "the socket took all " << queued << " samples";
  for (; samples_.TrySend(MakeSample(1, ts::Ts(kGridBase.count()), 2000)) == SendStatus::Sent; ++queued) {
  }
  Turn(10);
  EXPECT_EQ(samples_.Size(), samples_.Capacity());

  auto conn = agg.Accept();
  ASSERT_TRUE(conn);
  const int64_t want = 2000LL * queued;
  int64_t records = 0;
  Thread reader("peer", [&] {
    while (records < want) {
      auto f = conn->NextFrame(kPatience);
      if (!f) return;
      records += fakes::DecodeFrame(*f).count;
    }
  });
  EXPECT_TRUE(TurnUntil([&] { return samples_.Size() == 0; }));
  samples_.Close();
  EXPECT_TRUE(TurnUntil([&] { return token_.Size() == 1; }));
  reader.Join();
  EXPECT_EQ(records, want);
  EXPECT_THAT(log_.Text(), HasSubstr("sendGobsToAggregatorStream(" + agg.path() +
                                     ") (exiting): cntMetrics=" + std::to_string(want)));
  EXPECT_THAT(log_.Text(), HasSubstr("cntWriteErrors=0 (last error: <nil>)"));
}

// A peer that never reads again: at the write's deadline, 5 s on the loop's
// clock, the write fails as a counted error, the connection is dropped and
// the next write reconnects.
TEST_F(SenderOnLoopTest, AStreamWriteNotDoneBy5SecondsFailsAndReconnects) {
  fakes::UnixAggregator agg(dir_.File("agg.sock"));
  agg.Listen();
  Start({agg.path()}, 8);
  Turn();
  ASSERT_TRUE(agg.Accept()) << "the probe's connection";
  while (samples_.TrySend(MakeSample(1, ts::Ts(kGridBase.count()), 2000)) == SendStatus::Sent) {
  }
  Turn(10);
  ASSERT_GT(samples_.Size(), 0u);
  auto first = agg.Accept();
  ASSERT_TRUE(first);
  clock_->Advance(kStreamWriteTimeout - 1ms);
  Turn(10);
  EXPECT_FALSE(agg.Accept(0ms)) << "reconnected before the deadline";
  clock_->Advance(1ms);
  Turn(10);
  auto second = agg.Accept(kPatience);
  EXPECT_TRUE(second) << "no new connection after the deadline";
  // The statistics line of the interval reports it.
  clock_->Advance(kStatsInterval);
  Turn(10);
  EXPECT_THAT(log_.Text(), HasSubstr("sendGobsToAggregatorStream(" + agg.path() + "): cntMetrics="));
  EXPECT_THAT(log_.Text(),
              HasSubstr("cntWriteErrors=1 (last error: UnixClient.Write: timed out after 5000ms (nr="));

  seat_.reset();  // the loop has stopped: what still waits is given up
  EXPECT_EQ(token_.Size(), 1u);
  EXPECT_THAT(log_.Text(), HasSubstr("sendGobsToAggregatorStream(" + agg.path() + ") (exiting): "));
}

// The sender on the agent's loop thread: the token stays through a fault's
// restart and comes back once, without waiting, when the sample queue ends.
TEST(SendToAggregatorTest, ExitTokenComesBackOnceWhenTheQueueEnds) {
  log::detail::ResetForTest();
  log::SetLevel(log::kError);  // the restart's stack is expected
  TempDir dir;
  fakes::UnixAggregator stream(dir.File("agg.sock"));
  stream.Listen();
  fakes::UdpAggregator udp;
  Chan<telemetry::Sample> samples(400);
  Chan<int> token(1);
  ASSERT_TRUE(token.Send(1));
  agent::runtime::LoopThread loop(Loop::Create().value());

  StartSendToAggregator(loop, {stream.path(), udp.Addr()}, false, "hm-redis-metrics", samples, token);
  EXPECT_EQ(token.Size(), 0u);

  // A letter the text framing does not know faults the sender; its slot
  // builds it again, and the next sample still arrives.
  telemetry::Sample bad = telemetry::NewSample(1, 1);
  bad.Add("bad", 1, 'x');
  ASSERT_TRUE(samples.Send(std::move(bad)));
  telemetry::Sample good = telemetry::NewSample(0, 1);
  good.Add("good", 2, 'g');
  ASSERT_TRUE(samples.Send(std::move(good)));
  std::optional<std::string> got;
  while ((got = udp.Recv()) && got->find("good 2 g") == std::string::npos) {
  }
  ASSERT_TRUE(got) << "the rebuilt sender never delivered";
  EXPECT_EQ(token.Size(), 0u) << "the token came back before the sender ended";

  samples.Close();
  auto back = token.RecvFor(kPatience);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 1);
  loop.Stop();
  loop.Done().Wait();
  EXPECT_FALSE(token.RecvFor(200ms).has_value());
  log::detail::ResetForTest();
}

// Stopping the loop ends the sender: what is still queued goes out, its
// exiting line is logged, and the token comes back.
TEST(SendToAggregatorTest, WhenTheLoopStopsTheQueuedSamplesGoOutAndTheTokenComesBack) {
  hm::testing::LogCapture log;
  fakes::UdpAggregator udp;
  Chan<telemetry::Sample> samples(400);
  Chan<int> token(1);
  ASSERT_TRUE(token.Send(1));
  agent::runtime::LoopThread loop(Loop::Create().value());
  StartSendToAggregator(loop, {udp.Addr()}, true, "hm-redis-metrics", samples, token);
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !log.Contains("Using aggregator URI") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // Some old (sent at once), some of this second (paced, or flushed at the
  // end); the last ones may still be queued when the loop stops.
  for (uint64_t h = 1; h <= 20; ++h) ASSERT_TRUE(samples.Send(MakeSample(h, ts::Now() - (h % 2), 30)));
  loop.Stop();
  auto back = token.RecvFor(kPatience);
  ASSERT_TRUE(back.has_value());

  std::map<uint64_t, size_t> records;
  while (auto d = udp.Recv(2s)) {
    if (d->empty()) continue;  // the probe's
    EXPECT_LE(d->size(), kDatagramFrameSize);
    auto f = fakes::DecodeFrame(*d);
    records[f.host] += f.count;
  }
  for (uint64_t h = 1; h <= 20; ++h) EXPECT_EQ(records[h], 31u) << "host " << h;
  EXPECT_THAT(log.Text(), HasSubstr("sendGobsToAggregatorPacket(" + udp.Addr() + ") (exiting): cntMetrics=620  "));
}

}  // namespace
}  // namespace hm::aggregator
