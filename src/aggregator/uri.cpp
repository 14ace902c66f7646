#include "aggregator/uri.h"

#include <exception>
#include <utility>

#include "agent/health/checkin.h"
#include "agent/runtime/loop_thread.h"
#include "aggregator/client.h"
#include "aggregator/sender.h"
#include "base/loop_watch.h"
#include "log/log.h"

namespace hm::aggregator {

namespace {

// One attempt at uri: the error that makes it unusable now, or none.
std::optional<Error> Probe(const std::string& uri, bool binary) {
  auto client = aggregator::NewClient("auto", uri);
  if (!client) return client.error();
  std::optional<Error> err;
  if (!binary && !(*client)->IsPacketOriented()) {
    err = Error("plain over unix socket not yet supported", "error", Cause::Unsupported);
  } else {
    err = (*client)->Write(std::string_view()).err;
  }
  (void)(*client)->Close();
  return err;
}

}  // namespace

bool RetryCannotHelp(const Error& err) { return err.cause == Cause::Unsupported; }

UriSelection::UriSelection(std::vector<std::string> uris, bool binary, MonoTime start)
    : uris_(std::move(uris)), binary_(binary), start_(start) {}

Result<std::optional<std::string>> UriSelection::Attempt(MonoTime now) {
  for (; next_ < uris_.size(); ++next_) {
    const std::string& uri = uris_[next_];
    std::optional<Error> err = Probe(uri, binary_);
    if (!err) {
      log::Printf("Using aggregator URI {}", uri);
      return uri;
    }
    if (!RetryCannotHelp(*err) && now - start_ < kSelectionWindow) return std::optional<std::string>();
    log::Printf("Ignoring aggregator URI {}: {}", uri, err->message);
  }
  return Fail("No valid aggregator URIs");
}

namespace {

Now LoopNow(const Loop& loop) { return {loop.Clock().MonoNow(), loop.Clock().WallNow()}; }

// One run of the sender on the loop: selection on a retry timer, then the
// sender fed by the queue's watch, its timers on one one-shot timer, and
// the stream's descriptor watched while a write waits for the peer. The
// watch on the descriptor is taken down before every call into the sender
// (which may close the connection) and put up again after it.
class SenderTask final : public LoopTask {
 public:
  SenderTask(TaskSlot& slot, const SenderConfig& config, Chan<telemetry::Sample> samples,
             std::function<void()> ended)
      : slot_(slot),
        loop_(slot.GetLoop()),
        config_(config),
        samples_(std::move(samples)),
        ended_(std::move(ended)),
        checkin_(agent::health::checkin::StartWithTimeout("aggregator.SendToAggregator", {})),
        selection_(config.uris, config.binary, loop_.Clock().MonoNow()) {
    // The first attempt from the timer too, so that its faults are the
    // cycle's and find the task whole.
    timer_ = loop_.AddTimer(slot_.Name(), slot_.Guard([this] { OnTimer(); }));
    loop_.ArmAfter(timer_, std::chrono::nanoseconds::zero());
  }

  // The loop has stopped (or the slot goes): what is queued still goes out,
  // as far as the peer takes it now.
  ~SenderTask() override {
    Unwatch();
    if (state_ == State::Sending) {
      for (auto got = samples_.TryRecv(); got; got = samples_.TryRecv()) {
        try {
          sender_->OnSample(std::move(*got), LoopNow(loop_));
        } catch (const std::exception& e) {
          log::Warnln("SendToAggregator: sample left out on exit:", e.what());
        }
      }
      End();
    } else if (state_ == State::Selecting) {
      CloseCheckin();
    }
    watch_.reset();
    loop_.Remove(timer_);
  }

  void Tick(TickTime) override {}

  void Abandon(const Fault&) noexcept override {
    if (state_ == State::Selecting || state_ == State::Sending) checkin_->ExitOnFault();
    state_ = State::Abandoned;
  }

 private:
  enum class State { Selecting, Sending, Ended, Abandoned };

  void Select() {
    auto uri = selection_.Attempt(loop_.Clock().MonoNow());
    if (!uri) log::Fatalln(uri.error().message);
    if (!*uri) {
      loop_.ArmAfter(timer_, kSelectionRetry);
      return;
    }
    auto client = aggregator::NewClient("auto", **uri);
    if (!client) log::Fatalln("unable to create client for", **uri, ":", client.error().message);
    client_ = std::move(*client);
    sender_ = NewSender(
        *client_, config_.binary, config_.agent_name, [](const std::string& line) { log::Printf("{}", line); },
        LoopNow(loop_));
    state_ = State::Sending;
    // Takes what is queued already on the next turn, then each send.
    watch_ = std::make_unique<LoopWatch>(loop_, slot_.Name(), samples_, slot_.Guard([this] { Drain(); }));
    Settle();
  }

  // Every sample queued now, then the writes; none while a write waits.
  void Drain() {
    if (state_ != State::Sending || sender_->Blocked()) return;
    bool closed = false;
    for (;;) {
      auto got = samples_.TryRecv();
      if (!got) {
        closed = got.error() == RecvError::Closed;
        break;
      }
      sender_->OnSample(std::move(*got), LoopNow(loop_));
      if (sender_->Blocked()) break;
    }
    sender_->Flush();
    // A write still waiting is given its time; the end is seen once it is
    // done.
    if (closed && !sender_->Blocked()) {
      End();
      return;
    }
    Settle();
  }

  void OnTimer() {
    if (state_ == State::Selecting) {
      Select();
      return;
    }
    if (state_ != State::Sending) return;
    Unwatch();
    const bool blocked = sender_->Blocked();
    sender_->OnTimer(LoopNow(loop_));
    AfterWrite(blocked);
  }

  void OnWritable() {
    if (state_ != State::Sending) return;
    Unwatch();
    sender_->OnWritable(LoopNow(loop_));
    AfterWrite(true);
  }

  // A write that waited is over: the samples queued meanwhile follow.
  void AfterWrite(bool wasBlocked) {
    if (wasBlocked && !sender_->Blocked()) {
      Drain();
    } else {
      Settle();
    }
  }

  // The sender's next timer, and the descriptor watched while it waits.
  void Settle() {
    loop_.ArmAt(timer_, sender_->NextWake());
    if (!sender_->Blocked()) return;
    const int fd = sender_->BlockedFd();
    // Should epoll refuse it, the write's deadline still ends the wait.
    if (loop_.Watch(slot_.Name(), fd, kWritable, slot_.Guard([this](uint32_t) { OnWritable(); }))) watched_ = fd;
  }

  void Unwatch() {
    if (watched_ < 0) return;
    loop_.Unwatch(watched_);
    watched_ = -1;
  }

  void End() {
    Unwatch();
    sender_->Finish();
    (void)client_->Close();
    state_ = State::Ended;
    loop_.Disarm(timer_);
    CloseCheckin();
    ended_();
  }

  void CloseCheckin() {
    try {
      checkin_->Exit();
    } catch (const std::exception& e) {
      log::Warnln(e.what());
    }
  }

  TaskSlot& slot_;
  Loop& loop_;
  const SenderConfig& config_;
  Chan<telemetry::Sample> samples_;
  std::function<void()> ended_;
  std::shared_ptr<agent::health::checkin::State> checkin_;
  UriSelection selection_;
  State state_ = State::Selecting;
  TimerId timer_ = 0;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<LoopWatch> watch_;
  int watched_ = -1;
};

}  // namespace

SenderSeat::SenderSeat(SenderConfig config, Chan<telemetry::Sample> samples, Chan<int> exitToken)
    : config_(std::move(config)), samples_(std::move(samples)), exitToken_(std::move(exitToken)) {}

SenderSeat::~SenderSeat() {
  slot_.reset();
  GiveBack();
}

void SenderSeat::Start(Loop& loop, TaskSlotOptions options) {
  slot_ = std::make_unique<TaskSlot>(
      loop, std::string(kSenderTaskName),
      [this](TaskSlot& slot) {
        return std::make_unique<SenderTask>(slot, config_, samples_, [this] { GiveBack(); });
      },
      std::move(options));
}

void SenderSeat::GiveBack() {
  if (returned_) return;
  returned_ = true;
  if (exitToken_.TrySend(1) != SendStatus::Sent) log::Warnln("aggregator sender: exit token slot already full");
}

void StartSendToAggregator(agent::runtime::LoopThread& loop, std::vector<std::string> uris, bool binary,
                           std::string agentName, Chan<telemetry::Sample> samples, Chan<int> exitToken) {
  (void)exitToken.Recv();
  auto seat = std::make_shared<SenderSeat>(SenderConfig{.uris = std::move(uris),
                                                        .binary = binary,
                                                        .agent_name = std::move(agentName)},
                                           std::move(samples), std::move(exitToken));
  loop.Keep(seat);
  Loop& l = loop.GetLoop();
  // Holds the seat weakly: a post that a stopping loop never runs must not
  // keep the token from coming back.
  (void)l.Post(kSenderTaskName, [&l, weak = std::weak_ptr<SenderSeat>(seat)] {
    if (std::shared_ptr<SenderSeat> s = weak.lock()) s->Start(l, agent::runtime::AgentSlotOptions());
  });
}

}  // namespace hm::aggregator
