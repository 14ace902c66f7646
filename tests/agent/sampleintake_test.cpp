/*
 * Sends fixture and damaged streams through a socket into CollectQuerySamples and checks what
 * reaches the sample queue and the log. Collect ties the parts together: a Peer writes the bytes
 * from its own thread and closes its end, and the collector reads the other end until the stream
 * ends or proves bad. The later tests take samples off the queue again, through tryGetSample or a
 * SampleUploader, to see filter and text rules at work.
 */
#include "agent/sampleintake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "agent/sampleupload.h"
#include "agent/samplestream.h"
#include "sample_fixture.h"
#include "base/thread.h"
#include "fakes/fake_service.h"
#include "support/log_capture.h"

namespace hm::querysamples {
namespace {

using ::testing::HasSubstr;


// A connected unix stream socket pair whose far end a peer thread writes
// data into and then closes; the near end is read by the code under test.
class Peer {
 public:
  explicit Peer(std::string data) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    near_ = fds[0];
    // Written from a second thread, since data larger than the socket buffer would block here
    // before the reader has started. The thread owns its copy of the data and the far descriptor;
    // closing that one is what the reader sees as EOF.
    writer_ = Thread("test-peer", [far = fds[1], data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(far, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(far);
    });
  }
  ~Peer() {
    // The join comes before the close: a write to a socket whose other end is closed raises
    // SIGPIPE.
    writer_.Join();
    ::close(near_);
  }
  int fd() const { return near_; }

 private:
  int near_ = -1;
  Thread writer_;
};

void Collect(const std::string& data, const SampleQueue& q, const Sampling& sampling = {},
             const std::function<void(const api::QuerySample&)>& onSample = {}) {
  Peer peer(data);
  samplestream::FdSource source(peer.fd());
  CollectQuerySamples(source, q, false, onSample, sampling);
}

TEST(SampleIntake, FullQueueDropsNewSamplesAndCountsThem) {
  testing::LogCapture log;
  SampleQueue q(2);
  int seen = 0;
  std::vector<uint64_t> drained;
  // samples.gob holds four samples: two fill the queue, the third is
  // dropped, and the consumer catches up before the fourth.
  Collect(testing::SampleFixture("samples.gob"), q, {}, [&](const api::QuerySample&) {
    // The callback runs for the dropped third sample too, and before a sample is queued. So seen
    // is 4 while the last sample still waits for room, and draining the two queued ones here lets
    // it in.
    if (++seen == 4) {
      while (auto s = q.TryRecv()) drained.push_back((*s)->Query);
    }
  });
  EXPECT_EQ(drained, (std::vector<uint64_t>{0x1234567890abcdefULL, 1}));
  ASSERT_EQ(q.Size(), 1u);
  EXPECT_EQ((*q.TryRecv())->Query, std::numeric_limits<uint64_t>::max());
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("collectQuerySamples: cannot queue sample"));
  EXPECT_THAT(text, HasSubstr("collectQuerySamples: queued sample successfully after discarding 1"));
  EXPECT_THAT(text, HasSubstr("error reading sample: EOF"));
}

TEST(SampleIntake, BadStreamsEndTheConnection) {
  const std::string good = testing::SampleFixture("samples.gob");
  struct Case {
    std::string name, data;
    size_t queued;
    std::string end;
  };
  // Cutting five bytes damages only the last of four messages, so three samples get through. In
  // the garbage, 0xfa announces a length of 256 - 250 = 6 bytes, which reads 0xffffffffff01.
  for (const Case& c : {Case{"silent peer", "", 0, "error reading sample: EOF"},
                        Case{"truncated", good.substr(0, good.size() - 5), 3, "error reading sample: unexpected EOF"},
                        Case{"garbage", std::string("\xfa\xff\xff\xff\xff\xff\x01\x02", 8), 0,
                             "error reading sample: "}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    SampleQueue q = NewSampleQueue();
    Collect(c.data, q);
    EXPECT_EQ(q.Size(), c.queued);
    EXPECT_THAT(log.Text(), HasSubstr(c.end));
  }
}

TEST(SampleIntake, DisabledSamplingQueuesNothing) {
  SampleQueue q = NewSampleQueue();
  Collect(testing::SampleFixture("samples.gob"), q, Sampling{.disableSampling = true});
  EXPECT_EQ(q.Size(), 0u);
}

TEST(SampleIntake, TryGetSample) {
  SampleQueue q = NewSampleQueue();
  Sampling sampling;
  sampling.filter = std::make_shared<PatternFilter>(*PatternFilter::New("", "SELECT"));
  sampling.rules = std::make_shared<TextRules>(*TextRules::New(false, nullptr, ""));
  auto empty = tryGetSample(q, sampling);
  // open turns false only for a closed, drained queue. more says that the queue gave up a sample,
  // even one then discarded, so a caller that drains the queue doesn't stop at a filtered sample.
  EXPECT_TRUE(!empty.sample && empty.open && !empty.more);

  auto blocked = std::make_shared<api::QuerySample>();
  blocked->Text = "SELECT 1";
  auto bare = std::make_shared<api::QuerySample>();
  // Nothing is left of a text that is only a comment, so the rules give the reason and clear
  // Truncated as well.
  bare->Text = "/**/";
  bare->Truncated = true;
  q.TrySend(blocked);
  q.TrySend(bare);
  auto first = tryGetSample(q, sampling);
  EXPECT_TRUE(!first.sample && first.open && first.more);
  auto second = tryGetSample(q, sampling);
  ASSERT_TRUE(second.sample && second.more);
  EXPECT_EQ(second.sample->Text, "");
  EXPECT_EQ(second.sample->TextEmptyReason, "text-empty");
  EXPECT_FALSE(second.sample->Truncated);

  q.TrySend(bare);
  sampling.disableSampling = true;
  auto off = tryGetSample(q, sampling);
  EXPECT_TRUE(!off.sample && off.open && off.more);
  q.Close();
  auto closed = tryGetSample(q, sampling);
  EXPECT_TRUE(!closed.sample && !closed.open && !closed.more);
}

// Samples written into the socket reach the service with the text rules
// applied.
TEST(SampleIntake, SocketToService) {
  fakes::FakeService service;
  api::SetBaseURI(service.url());
  SampleQueue q = NewSampleQueue();
  Collect(testing::SampleFixture("samples.gob"), q);

  auto wl = std::make_shared<SampleTextWhitelist>();
  // Only query 1, the fixture's second record, keeps its text under these rules.
  wl->Set(1, true);
  Sampling sampling;
  sampling.rules = std::make_shared<TextRules>(*TextRules::New(true, wl, ""));
  SampleUploader up(q, checkin::StartWithTimeout("sendQuerySamplesToAPI", {}), sampling,
                    {api::NewClient("tok"), nullptr});
  // true stands for the end of the ticks: the pass still sends what is queued, then returns false.
  EXPECT_FALSE(up.Pass(true));
  api::SetBaseURI(std::string(api::kDefaultBaseURI));

  auto reqs = service.Requests("/v2/queries/samples");
  ASSERT_EQ(reqs.size(), 1u);
  auto posted = nlohmann::json::parse(reqs[0].body);
  ASSERT_EQ(posted.size(), 4u);
  // The id travels as a decimal string; this one is above 2^53, beyond what a JSON number read as
  // a double holds exactly.
  EXPECT_EQ(posted[0]["query"], std::to_string(0x1234567890abcdefULL));
  EXPECT_EQ(posted[0]["text"], "");
  EXPECT_EQ(posted[0]["textEmptyReason"], "text-disabled");
  EXPECT_EQ(posted[1]["text"], api::Base64("GET k"));
}

}  // namespace
}  // namespace hm::querysamples
