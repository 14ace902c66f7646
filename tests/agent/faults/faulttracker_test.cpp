#include "agent/faults/faulttracker.h"
#include "core/ticker_peer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent/faults/faultfile.h"
#include "agent/faults/faultloop.h"
#include "agent/health/checkin.h"
#include "base/loop_watch.h"
#include "core/ts.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hm::agent::faults {
namespace {

using namespace std::chrono_literals;
using ::hm::testing::ReadFile;
using ::hm::testing::TempDir;
using ::hm::testing::WriteFile;
using polytick::TickTime;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const TickTime kT0 = ts::Time(1'700'000'000);

// Waits for a condition with a generous bound (never a timing assertion).
template <typename F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void SetMTime(const std::string& path, TickTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

api::Event Fault(std::string uuid, TickTime start) {
  api::Event e;
  e.Start = ts::FromTime(start);
  e.UUID = std::move(uuid);
  e.Host = 42;
  e.Type = "Fault";
  e.Category = "stall";
  e.Duration = 3;
  e.Score = 0.5;
  e.Digest = 1234;
  e.Message = "<b>&";
  return e;
}

// The stored word of each named check-in ("" when it has none).
std::string Word(const std::string& name) {
  const auto tasks = *health::checkin::Snapshot().Tasks;
  for (const auto& t : tasks) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// The names of this process's threads.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFile((e.path() / "comm").string());
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

class FaultTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { health::checkin::ResetForTest(); }
  void TearDown() override { health::checkin::ResetForTest(); }
  std::string Log() const { return log_.Text(); }
  // Whether a check-in made later would still show name as working (OK,
  // stamped with the check-in's time) although it reported nothing since.
  static bool LooksAliveLater(const std::string& name) {
    static constexpr ts::Ts kLater = 4'000'000'000;
    health::checkin::SetClockForTest([] { return kLater; });
    const auto tasks = *health::checkin::Snapshot().Tasks;
    health::checkin::SetClockForTest(&ts::Now);
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const auto& t) { return t.Name == name && t.Status == "OK" && t.Ts == kLater; });
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  bool Exists(const std::string& name) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(Path(name), ec));
  }

  hm::testing::LogCapture log_{log::kDebug};
  TempDir logDir_;
  TempDir dir_;
  Tracker tracker_{dir_.path().string(), 120s, 42, "hm-redis-metrics"};
};

TEST(FaultFileTest, EventsRoundTripAndBadContentIsAnError) {
  const api::Event e = Fault("abc", kT0);
  auto text = EncodeFaultFile(e);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"message\":\"\\u003cb\\u003e\\u0026\""));
  EXPECT_THAT(*text, HasSubstr("\"digest\":\"1234\""));
  EXPECT_EQ(text->back(), '\n');
  auto back = DecodeFaultEvent(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, e);

  for (const char* bad : {"", "{", "[1]", R"({"start":"x"})", R"({"start":-1})", R"({"digest":12})",
                          R"({"digest":"1x"})", R"({"alert":4294967296})", R"({"internal":1})"}) {
    EXPECT_FALSE(DecodeFaultEvent(bad).has_value()) << bad;
  }
}

// The recorder and the reader as Start runs them on the fault thread, on a
// ticker driven by hand.
TEST_F(FaultTrackerTest, RecorderWritesRecentFaultsOnlyAndEndsTheReaderWhenItEnds) {
  auto ticker = polytick::Ticker::New(1h, -1ns);
  Chan<api::Event> records(5);
  Chan<api::Event> notices(5);
  // A link planted under the temporary name must not be written through.
  const std::string victim = logDir_.File("victim");
  WriteFile(victim, "keep");
  fs::create_symlink(victim, Path("hm-redis-metrics-abc.fault.tmp"));

  FaultLoop faults(ticker);
  tracker_.Start(faults, polytick::Subscription(ticker->Subscribe("faultTracker1")),
                 polytick::Subscription(ticker->Subscribe("faultTracker2")), records, notices);
  faults.Run();
  polytick::TickerTestPeer::Tick(*ticker, kT0);
  EXPECT_TRUE(LooksAliveLater("tracker.recordFaults")) << "takes no ticks, by design";
  ASSERT_TRUE(records.Send(Fault("old", kT0 - 200s)));
  ASSERT_TRUE(records.Send(Fault("abc", kT0 - 5s)));
  ASSERT_TRUE(Eventually([&] { return Exists("hm-redis-metrics-abc.fault"); }));

  EXPECT_FALSE(Exists("hm-redis-metrics-old.fault"));
  EXPECT_FALSE(Exists("hm-redis-metrics-abc.fault.tmp"));
  EXPECT_EQ(ReadFile(Path("hm-redis-metrics-abc.fault")), *EncodeFaultFile(Fault("abc", kT0 - 5s)));
  struct stat st{};
  ASSERT_EQ(::lstat(Path("hm-redis-metrics-abc.fault").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_THAT(Log(), HasSubstr("fault is too old, ignoring: api.Event{Start:"));
  EXPECT_THAT(Log(), HasSubstr("UUID:\"old\""));

  // The recorder's queue ends: it returns and cuts the reader off too.
  records.Close();
  ASSERT_TRUE(Eventually(
      [] { return Word("tracker.recordFaults") == "ExitedOK" && Word("tracker.detectFaults") == "ExitedOK"; }));
  ASSERT_TRUE(Eventually([&] { return !ticker->IsSubscribed("faultTracker1"); }));
  ASSERT_TRUE(Eventually([&] { return !ticker->IsSubscribed("faultTracker2"); }));
}

// While the directory is quiet the reader sleeps through the ticks; a file
// that appears wakes it for the next tick, and it keeps looking until the
// file is gone.
TEST_F(FaultTrackerTest, QuietReaderWakesForANewFile) {
  auto ticker = polytick::Ticker::New(1h, -1ns);
  Chan<api::Event> records(5);
  Chan<api::Event> notices(5);
  FaultLoop faults(ticker);
  tracker_.Start(faults, polytick::Subscription(ticker->Subscribe("faultTracker1")),
                 polytick::Subscription(ticker->Subscribe("faultTracker2")), records, notices);
  faults.Run();
  TickTime now = kT0;
  auto tick = [&] {
    now += 1s;
    polytick::TickerTestPeer::Tick(*ticker, now);
  };
  const std::string quiet = dir_.path().string() + " is quiet";
  ASSERT_TRUE(Eventually([&] {
    tick();
    return Log().find(quiet) != std::string::npos;
  }));
  EXPECT_TRUE(LooksAliveLater("tracker.detectFaults"));

  WriteFile(Path("hm-other-agent-w.fault"), *EncodeFaultFile(Fault("w", kT0)));
  std::optional<api::Event> got;
  ASSERT_TRUE(Eventually([&] {
    tick();
    auto n = notices.TryRecv();
    if (n) got = *n;
    return got.has_value();
  }));
  EXPECT_EQ(got->UUID, "w");
  ASSERT_TRUE(Eventually([&] {
    tick();
    return !Exists("hm-other-agent-w.fault");
  }));
  ticker->Stop();
}

// The ticker's stop ends the three tasks and the thread they share, and the
// ticker's finish follows once they have unsubscribed.
TEST_F(FaultTrackerTest, TickerStopEndsAllFaultTasksOnTheirOneThread) {
  auto ticker = polytick::Ticker::New(1h, -1ns);
  Chan<api::Event> records(5);
  Chan<api::Event> notices(5);
  auto highAlert = runtime::NewAtomicBool();
  const size_t before = ThreadNames().size();
  FaultLoop faults(ticker);
  StartSendFaults(faults, ticker, notices, highAlert, 15s);
  tracker_.Start(faults, polytick::Subscription(ticker->Subscribe("faultTracker1")),
                 polytick::Subscription(ticker->Subscribe("faultTracker2")), records, notices);
  faults.Run();
  EXPECT_EQ(ThreadNames().size(), before + 1);
  EXPECT_EQ(ThreadNames().count("faults"), 1u);
  const auto dropped = ticker->DroppedDetails();
  for (const char* name : {"faultTracker1", "faultTracker2", "sendFaults"}) {
    EXPECT_TRUE(dropped.contains(name)) << name;
  }
  // A notice the reader finds wakes "sendFaults" on the same thread.
  WriteFile(Path("hm-other-agent-z.fault"), *EncodeFaultFile(Fault("z", kT0)));
  TickTime now = kT0;
  ASSERT_TRUE(Eventually([&] {
    now += 1s;
    polytick::TickerTestPeer::Tick(*ticker, now);
    return highAlert->Get();
  }));

  ticker->Stop();
  ASSERT_TRUE(ticker->FinishCh().WaitFor(30s));
  ASSERT_TRUE(faults.Done().WaitFor(30s));
  for (const char* name : {"tracker.recordFaults", "tracker.detectFaults", "sendFaults"}) {
    EXPECT_EQ(Word(name), "ExitedOK") << name;
  }
}

TEST_F(FaultTrackerTest, ReaderForwardsOtherAgentsFaultsSafelyAndRemovesFilesLater) {
  const api::Event x = Fault("x", kT0 - 10s);
  WriteFile(Path("hm-other-agent-x.fault"), *EncodeFaultFile(x));
  SetMTime(Path("hm-other-agent-x.fault"), kT0 - 10s);
  WriteFile(Path("hm-other-agent-old.fault"), *EncodeFaultFile(Fault("old", kT0 - 600s)));
  SetMTime(Path("hm-other-agent-old.fault"), kT0 - 600s);
  WriteFile(Path("hm-other-agent-bad.fault"), "{not json");
  WriteFile(Path("hm-other-agent-big.fault"), std::string(kMaxFaultFileSize + 1, ' '));
  ASSERT_EQ(::mkfifo(Path("hm-other-agent-fifo.fault").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Path("hm-other-agent-zero.fault"));
  WriteFile(Path("hm-redis-metrics-own.fault"), *EncodeFaultFile(Fault("own", kT0)));
  WriteFile(Path("notes.txt"), "not a fault");

  Chan<api::Event> found(5);
  auto st = health::checkin::StartWithTimeout("test.detect", {});
  tracker_.DetectOnce(kT0, found, *st);

  auto got = found.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, x);
  EXPECT_FALSE(found.TryRecv().has_value());  // the stale, bad and planted ones are not
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("acknowledged fault hm-other-agent-x.fault"));
  EXPECT_THAT(log, HasSubstr("Couldn't unmarshall JSON for fault file hm-other-agent-bad.fault: "));
  EXPECT_THAT(log, HasSubstr("read hm-other-agent-big.fault: larger than"));
  EXPECT_THAT(log, HasSubstr("read hm-other-agent-fifo.fault: not a regular file"));
  EXPECT_THAT(log, HasSubstr("open hm-other-agent-zero.fault: "));
  EXPECT_EQ(st->Get(), "OK");

  tracker_.DetectOnce(kT0 + 5s, found, *st);  // not more than 5 s yet
  EXPECT_TRUE(Exists("hm-other-agent-x.fault"));
  tracker_.DetectOnce(kT0 + 6s, found, *st);
  for (const char* gone : {"hm-other-agent-x.fault", "hm-other-agent-old.fault", "hm-other-agent-bad.fault",
                           "hm-other-agent-big.fault", "hm-other-agent-fifo.fault", "hm-other-agent-zero.fault"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_TRUE(Exists("hm-redis-metrics-own.fault"));
  EXPECT_TRUE(Exists("notes.txt"));
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
  EXPECT_FALSE(found.TryRecv().has_value());  // nothing forwarded twice
  EXPECT_THAT(Log(), Not(HasSubstr("own")));
  st->Exit();
}

TEST_F(FaultTrackerTest, FullNoticeQueueRetriesNextTickAndVanishedFilesAreForgotten) {
  WriteFile(Path("hm-other-agent-y.fault"), *EncodeFaultFile(Fault("y", kT0)));
  SetMTime(Path("hm-other-agent-y.fault"), kT0);
  Chan<api::Event> found(1);
  ASSERT_EQ(found.TrySend(api::Event{}), SendStatus::Sent);
  auto st = health::checkin::StartWithTimeout("test.detect", {});

  tracker_.DetectOnce(kT0 + 1s, found, *st);
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
  EXPECT_THAT(Log(), HasSubstr("couldn't send fault notification to channel"));
  ASSERT_TRUE(found.TryRecv().has_value());
  tracker_.DetectOnce(kT0 + 2s, found, *st);
  auto got = found.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UUID, "y");
  EXPECT_EQ(tracker_.FaultsSeen.size(), 1u);

  // Another agent removed it first: the entry does not linger.
  fs::remove(Path("hm-other-agent-y.fault"));
  tracker_.DetectOnce(kT0 + 3s, found, *st);
  EXPECT_TRUE(tracker_.FaultsSeen.empty());

  // A directory that cannot be listed: Error on the check-in, and one
  // warning until the directory comes back and goes again.
  Tracker missing(dir_.File("nope"), 120s, 42, "hm-redis-metrics");
  auto warnings = [&] {
    const std::string log = Log();
    int n = 0;
    for (auto at = log.find("open " + missing.NotifyDir); at != std::string::npos;
         at = log.find("open " + missing.NotifyDir, at + 1)) {
      ++n;
    }
    return n;
  };
  missing.DetectOnce(kT0, found, *st);
  EXPECT_EQ(st->Get(), "Error");
  missing.DetectOnce(kT0 + 1s, found, *st);
  missing.DetectOnce(kT0 + 2s, found, *st);
  EXPECT_EQ(warnings(), 1);
  fs::create_directory(missing.NotifyDir);
  missing.DetectOnce(kT0 + 3s, found, *st);
  EXPECT_EQ(st->Get(), "OK");
  fs::remove(missing.NotifyDir);
  missing.DetectOnce(kT0 + 4s, found, *st);
  EXPECT_EQ(warnings(), 2);
  // The cause decides whether a failure is new, not its text: another
  // missing path is the same failure, a file in place of the directory is
  // another.
  missing.NotifyDir = dir_.File("gone");
  missing.DetectOnce(kT0 + 5s, found, *st);
  EXPECT_THAT(Log(), Not(HasSubstr("open " + missing.NotifyDir)));
  missing.NotifyDir = dir_.File("plain");
  WriteFile(missing.NotifyDir, "");
  missing.DetectOnce(kT0 + 6s, found, *st);
  EXPECT_THAT(Log(), HasSubstr("open " + missing.NotifyDir + ": "));
  EXPECT_EQ(st->Get(), "Error");
  st->Exit();
}

// "sendFaults" driven turn by turn on the fault loop from the test thread.
class SendFaultsTest : public FaultTrackerTest {
 protected:
  void SetUp() override {
    FaultTrackerTest::SetUp();
    StartSendFaults(faults_, ticker_, notices_, highAlert_, 15s);
  }
  // Delivers a tick stamped t and runs what it woke; whether the task took
  // it (a word of its own in place of the probe's).
  bool Tick(TickTime t) {
    health::checkin::Update("sendFaults", "Warn", "probe");
    polytick::TickerTestPeer::Tick(*ticker_, t);
    faults_.GetLoop().RunReady();
    return Word("sendFaults") != "Warn";
  }
  void Notice() {
    ASSERT_TRUE(notices_.Send(api::Event{}));
    faults_.GetLoop().RunReady();
  }

  std::shared_ptr<polytick::Ticker> ticker_ = polytick::Ticker::New(1h, -1ns);
  Chan<api::Event> notices_{5};
  std::shared_ptr<runtime::AtomicBool> highAlert_ = runtime::NewAtomicBool();
  FaultLoop faults_{ticker_};
};

TEST_F(SendFaultsTest, HighAlertFollowsNoticesForFaultDuration) {
  const TickTime noon = kT0;
  ASSERT_TRUE(Tick(noon));
  EXPECT_FALSE(highAlert_->Get());
  Notice();  // at 12:00:00.5, after the 12:00:00 tick
  ASSERT_TRUE(Tick(noon + 1s));
  EXPECT_TRUE(highAlert_->Get());
  for (int s = 2; s <= 15; ++s) ASSERT_TRUE(Tick(noon + std::chrono::seconds(s)));
  EXPECT_TRUE(highAlert_->Get());
  EXPECT_THAT(Log(), Not(HasSubstr("fault high-alert period ended")));
  ASSERT_TRUE(Tick(noon + 16s));
  EXPECT_FALSE(highAlert_->Get());
  // The notice queue ending does not end the task; the tick queue does
  // (here a newer subscription of the name ends it).
  notices_.Close();
  faults_.GetLoop().RunReady();
  EXPECT_EQ(Word("sendFaults"), "OK");
  polytick::Subscription newer(ticker_->Subscribe("sendFaults"));
  for (int i = 0; i < 3; ++i) faults_.GetLoop().RunReady();
  EXPECT_EQ(Word("sendFaults"), "ExitedOK");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("fault high-alert period ended"));
  EXPECT_EQ(log.find("high-alert period ended"), log.rfind("high-alert period ended"));
}

// The task takes no ticks while the flag is clear; a notice wakes it and
// counts from the ticker's latest tick.
TEST_F(SendFaultsTest, SleepsWhileClearAndWakesOnANotice) {
  TickTime next = kT0;
  ASSERT_TRUE(Tick(next));
  // Asleep: ticks are skipped at once; an awake holder that took none of
  // them (the loop does not run here) would have them counted as dropped.
  for (int i = 0; i < 20; ++i) polytick::TickerTestPeer::Tick(*ticker_, next += 1s);
  EXPECT_EQ(ticker_->DroppedDetails()["sendFaults"], 0);
  faults_.GetLoop().RunReady();
  EXPECT_FALSE(highAlert_->Get());
  EXPECT_TRUE(LooksAliveLater("sendFaults"));

  Notice();
  ASSERT_TRUE(Tick(next += 1s));
  // Within 15 s of the tick before the notice, though the task never took it.
  EXPECT_TRUE(highAlert_->Get());
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(Tick(next += 1s));
  EXPECT_TRUE(highAlert_->Get());
  ASSERT_TRUE(Tick(next += 1s));
  EXPECT_FALSE(highAlert_->Get());
}

}  // namespace
}  // namespace hm::agent::faults
