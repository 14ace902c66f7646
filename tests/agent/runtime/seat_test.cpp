#include "agent/runtime/seat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/health/checkin.h"
#include "base/chan.h"
#include "base/loop_watch.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace hm::agent::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The stored word of each named check-in ("" when it has none).
std::string Word(const std::string& name) {
  const auto tasks = *health::checkin::Snapshot().Tasks;
  for (const auto& t : tasks) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// A task on a seat: it counts what its queue brings on its own check-in,
// and faults on a negative number.
struct Tally {
  int builds = 0;
  int destroyed = 0;
  std::vector<int> got;
  std::vector<std::string> journal;  // what befell the tasks, in order
};

class TallyTask final : public Seat::Task {
 public:
  TallyTask(Seat& seat, Tally& tally, Chan<int> q)
      : tally_(tally),
        st_(health::checkin::StartWithTimeout(seat.Name(), {})),
        q_(std::move(q)),
        watch_(seat.GetLoop(), seat.Name(), q_, seat.Guard([this] { OnReady(); })) {
    ++tally_.builds;
    tally_.journal.push_back("build");
  }
  ~TallyTask() override {
    ++tally_.destroyed;
    tally_.journal.push_back("destroy");
    if (open_) st_->Exit();
  }
  void Abandon(const hm::Fault&) noexcept override {
    open_ = false;
    st_->ExitOnFault();
    tally_.journal.push_back("abandon " + st_->Get());
  }

 private:
  void OnReady() {
    while (auto n = q_.TryRecv()) {
      if (*n < 0) throw hm::Fault("negative " + std::to_string(*n));
      tally_.got.push_back(*n);
      st_->Ok();
    }
  }

  Tally& tally_;
  std::shared_ptr<health::checkin::State> st_;
  bool open_ = true;
  Chan<int> q_;
  LoopWatch watch_;
};

class SeatTest : public ::testing::Test {
 protected:
  void SetUp() override { health::checkin::ResetForTest(); }
  void TearDown() override { health::checkin::ResetForTest(); }
  std::shared_ptr<Seat> Make(const std::string& name, Tally& tally, Chan<int> q,
                             std::optional<robustly::RunOptions> options = robustly::RunOptions{}) {
    auto seat = std::make_shared<Seat>(
        *loop_, name, [&tally, q](Seat& s) { return std::make_unique<TallyTask>(s, tally, q); },
        std::move(options));
    seat->Start();
    return seat;
  }

  hm::testing::LogCapture log_{log::kDebug};
  std::unique_ptr<Loop> loop_ = Loop::Create().value();
};

TEST_F(SeatTest, FaultClosesTheTaskAndRebuildsItWhileTheOthersRunOn) {
  Tally a, b;
  Chan<int> qa(8), qb(8);
  std::vector<std::string> words;
  robustly::RunOptions logged = AgentRunOptions();
  // Queued before the task began: its watch's first call, on the loop's own
  // timer, takes them.
  ASSERT_EQ(qa.TrySend(1), SendStatus::Sent);
  ASSERT_EQ(qa.TrySend(-1), SendStatus::Sent);
  ASSERT_EQ(qa.TrySend(2), SendStatus::Sent);  // after the fault: the next task's
  auto seatA = Make("a", a, qa, logged);
  auto seatB = Make("b", b, qb);
  ASSERT_EQ(qb.TrySend(7), SendStatus::Sent);
  loop_->RunReady();
  EXPECT_EQ(a.got, std::vector<int>{1});
  EXPECT_EQ(b.got, std::vector<int>{7});
  EXPECT_EQ(seatA->Faults(), 1);
  EXPECT_THAT(log_.Text(), HasSubstr("[robustly] negative -1"));

  for (int i = 0; i < 3 && a.builds < 2; ++i) loop_->RunReady();
  // Closed as a fault closes it, destroyed once its callback returned, and
  // built anew.
  EXPECT_EQ(a.journal, (std::vector<std::string>{"build", "abandon Exited", "destroy", "build"}));
  for (int i = 0; i < 3 && a.got.size() < 2; ++i) loop_->RunReady();
  EXPECT_EQ(a.got, (std::vector<int>{1, 2}));
  EXPECT_EQ(Word("a"), "OK");
  ASSERT_EQ(qb.TrySend(8), SendStatus::Sent);
  loop_->RunReady();
  EXPECT_EQ(b.got, (std::vector<int>{7, 8}));
  EXPECT_EQ(b.builds, 1);
  EXPECT_EQ(seatB->Faults(), 0);

  seatA.reset();
  seatB.reset();
  EXPECT_EQ(a.destroyed, 2);
  EXPECT_EQ(Word("b"), "ExitedOK");
}

TEST_F(SeatTest, FaultsTooFastForTooLongEndTheLoopWithTheRunnersGiveUp) {
  Tally a;
  Chan<int> qa(8);
  auto now = std::chrono::steady_clock::time_point(100s);
  robustly::RunOptions quick{.Timeout = 1s, .Now = [&] { return now += 100ms; }};
  auto seat = Make("a", a, qa, quick);
  std::optional<std::string> gaveUp;
  for (int i = 0; i < 100 && !gaveUp; ++i) {
    (void)qa.TrySend(-1);
    try {
      loop_->RunReady();
    } catch (const hm::Fault& f) {
      gaveUp = f.what();
    }
  }
  ASSERT_TRUE(gaveUp.has_value());
  EXPECT_THAT(*gaveUp, HasSubstr("giving up after"));
  // Nothing is built or run after it.
  const int builds = a.builds;
  (void)qa.TrySend(5);
  for (int i = 0; i < 3; ++i) loop_->RunReady();
  EXPECT_EQ(a.builds, builds);
  EXPECT_TRUE(a.got.empty());
  EXPECT_TRUE(seat->Finished());
}

TEST_F(SeatTest, WithoutARuleAFaultClosesTheTaskAndLeavesThroughTheLoop) {
  Tally a;
  Chan<int> qa(8);
  auto seat = Make("a", a, qa, std::nullopt);
  ASSERT_EQ(qa.TrySend(-3), SendStatus::Sent);
  std::optional<std::string> left;
  try {
    loop_->RunReady();
  } catch (const hm::Fault& f) {
    left = f.what();
  }
  ASSERT_TRUE(left.has_value());
  EXPECT_THAT(*left, HasSubstr("negative -3"));
  EXPECT_EQ(a.journal, (std::vector<std::string>{"build", "abandon Exited"}));
  EXPECT_TRUE(seat->Finished());
  (void)qa.TrySend(4);
  for (int i = 0; i < 3; ++i) loop_->RunReady();
  EXPECT_EQ(a.builds, 1);
  EXPECT_TRUE(a.got.empty());
}

// A callback guarded for one build of the task does nothing once that
// build has ended, by a fault or by Finish; Finish destroys the task on the
// loop and tells the owner once.
TEST_F(SeatTest, EndedBuildsIgnoreTheirCallbacksAndFinishTellsTheOwnerOnce) {
  Tally a;
  Chan<int> qa(8);
  auto seat = Make("a", a, qa);
  int calls = 0;
  auto first = seat->Guard([&] { ++calls; });
  first();
  EXPECT_EQ(calls, 1);

  ASSERT_EQ(qa.TrySend(-1), SendStatus::Sent);
  for (int i = 0; i < 3 && a.builds < 2; ++i) loop_->RunReady();
  ASSERT_EQ(a.builds, 2);
  first();
  EXPECT_EQ(calls, 1);

  auto second = seat->Guard([&] { ++calls; });
  int told = 0;
  seat->OnFinished([&] { ++told; });
  seat->Finish();
  seat->Finish();
  second();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.destroyed, 1);  // not inside the callback that ended it
  for (int i = 0; i < 3 && told == 0; ++i) loop_->RunReady();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(a.destroyed, 2);
  (void)qa.TrySend(5);
  for (int i = 0; i < 3; ++i) loop_->RunReady();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(a.builds, 2);
  EXPECT_TRUE(a.got.empty());
}

}  // namespace
}  // namespace hm::agent::runtime
