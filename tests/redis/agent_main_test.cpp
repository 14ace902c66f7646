// The exit cleanup against the agent's real wiring, in process: a shutdown
// that comes before anything exists, and one that comes while the agent is
// still connecting, with every task of the wiring running.
#include "redis/agent_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/health/checkin.h"
#include "agent/runtime/loop_thread.h"
#include "agent/startup/options.h"
#include "agent/startup/startup.h"
#include "api/client.h"
#include "base/loop.h"
#include "base/thread.h"
#include "config/config.h"
#include "core/ticker.h"
#include "fakes/fake_aggregator.h"
#include "fakes/fake_service.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace hm::redis {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

TEST(ExitCleanupTest, BeforeAnythingExistsItSkipsAndSaysSo) {
  Queues queues = NewQueues();
  auto sync = NewShutdownSync();
  agent::startup::ShutdownGate gate;
  sync->gate = &gate;
  sync->ticker = [] { return std::shared_ptr<polytick::Ticker>(); };

  agent::startup::ProgressSlot progress;
  EXPECT_TRUE(MakeExitCleanup(sync, queues)(SIGTERM, progress));
  EXPECT_EQ(progress.String(), "connectToDB never started");
  EXPECT_TRUE(queues.sampleQueue.Closed());
  EXPECT_TRUE(queues.querySampleQueue.Closed());
  EXPECT_TRUE(sync->stopConnecting.Closed());
  // Start-up, still running, creates nothing more.
  bool ran = false;
  EXPECT_FALSE(gate.Run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// The whole wiring runs (check-ins, self-metrics, the aggregator sender,
// events, faults, the IPC link, the sample upload) and the bootstrap is
// retrying against a port nothing listens on when the signal comes.
TEST(ExitCleanupTest, WhileConnectingEverythingEndsInOrder) {
  testing::TempDir dir;
  fakes::FakeService service;
  fakes::UdpAggregator aggregator;
  service.Serve("/v2/hosts/7/credentials",
                fakes::FakeService::Answer{.body = R"({"host":"127.0.0.1","port":")" +
                                                   std::to_string(testing::FreePort()) + R"("})"});
  api::SetBaseURI(service.url());

  config::Global().Name = "hm-redis-metrics";
  agent::startup::SetHostType("redis");
  agent::startup::Options& o = agent::startup::GlobalOptions();
  o.host_id = 7;
  o.api_token = "tok";
  o.log_dir = dir.path().string();
  o.run_dir = dir.path().string();
  o.aggr_uri = {aggregator.Addr()};
  agent::startup::Runtime& rt = agent::startup::ProcessRuntime();
  rt.client = api::NewClient("tok");
  agent::health::checkin::Setup("hm-redis-metrics", "1.0", "", rt.client);

  Queues queues = NewQueues();
  auto sync = NewShutdownSync();
  agent::startup::ShutdownGate gate;
  sync->gate = &gate;
  auto loop = Loop::Create().value();
  auto ticker = polytick::Ticker::OnLoop(*loop, 1s, 1s);
  auto loopThread = std::make_shared<agent::runtime::LoopThread>(std::move(loop));
  rt.ticker = ticker;
  rt.loop = loopThread;
  sync->ticker = [ticker] { return ticker; };
  sync->loop = [loopThread] { return loopThread; };

  Wired wired;
  ASSERT_TRUE(gate.Run([&] { wired = WireTasks(queues, *sync); }));
  Thread main("main", [&] { EXPECT_EQ(ConnectStage(*sync, wired), nullptr); });
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       service.Requests("/v2/hosts/7/credentials").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(service.Requests("/v2/hosts/7/credentials").empty());
  // A self-metrics sample on its way when the signal comes reaches the
  // aggregator: the sender drains the queue before it hands back its token.
  ASSERT_TRUE(aggregator.Recv(kPatience));

  agent::startup::ProgressSlot progress;
  EXPECT_TRUE(MakeExitCleanup(sync, queues)(SIGTERM, progress));
  EXPECT_EQ(progress.String(), "exitedConnectToDB");
  EXPECT_TRUE(sync->connectDone.Closed());
  EXPECT_TRUE(ticker->FinishCh().Closed()) << ticker->String();
  EXPECT_TRUE(queues.sampleQueue.Closed());
  EXPECT_TRUE(queues.querySampleQueue.Closed());
  // The link has ended: nothing listens on its socket any more.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = dir.File("hm-redis-metrics_7/ipc");
  ASSERT_LT(path.size(), sizeof(sa.sun_path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  main.Join();
  // The loop's thread is joined with its last holder.
  rt.ticker.reset();
  rt.loop.reset();
  sync->ticker = {};
  sync->loop = {};
  ticker.reset();
  loopThread.reset();
}

}  // namespace
}  // namespace hm::redis
