/*
 * Follows query samples from a socket to the service. Peer writes bytes into one end of a socket
 * pair, Collect decodes the other end into a SampleQueue until the stream ends, and tryGetSample
 * or SampleUploader takes the samples out again with filter and text rules applied. Because
 * Collect returns after the stream has ended, the tests can inspect the queue and the captured log
 * without waiting. The error throttling is tested apart from the socket, with a clock the test
 * sets by hand.
 */
#include "agent/samples/sampleintake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/health/checkin.h"
#include "agent/samples/samplestream.h"
#include "agent/samples/sampleupload.h"
#include "base/thread.h"
#include "fakes/fake_service.h"
#include "sample_fixture.h"
#include "support/log_capture.h"

namespace hm::agent::samples {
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
    // The thread owns the far end and closes it even after a failed write, since that close is
    // what gives the reader its end of stream.
    writer_ = Thread("test-peer", [far = fds[1], data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        // A stream socket may accept fewer bytes than offered, so the loop goes on from the offset
        // reached.
        ssize_t n = ::write(far, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(far);
    });
  }
  ~Peer() {
    // Join comes before the close: writing to a socket whose other end is gone raises SIGPIPE,
    // which by default ends the process.
    writer_.Join();
    ::close(near_);
  }
  int fd() const { return near_; }

 private:
  int near_ = -1;
  Thread writer_;
};

// Runs one whole connection on the calling thread. The queue belongs to the caller and outlives
// the connection, so its samples can still be read afterwards.
Collected Collect(const std::string& data, const SampleQueue& q, const Sampling& sampling = {},
                  const std::function<void(const api::QuerySample&)>& onSample = {}, const Signal& stop = {}) {
  Peer peer(data);
  FdSource source(peer.fd());
  ReadErrorLog errors;
  return CollectQuerySamples(source, q, false, onSample, sampling, errors, stop);
}

TEST(SampleIntake, FullQueueDropsNewSamplesAndCountsThem) {
  testing::LogCapture log;
  SampleQueue q(2);
  int seen = 0;
  std::vector<uint64_t> drained;
  // samples.gob holds four samples: two fill the queue, the third is
  // dropped, and the consumer catches up before the fourth.
  Collect(testing::SampleFixture("samples.gob"), q, {}, [&](const api::QuerySample&) {
    // The callback sees a sample before it is queued, and sees the dropped one too, or the count
    // would not reach 4 here. Draining at that point makes room for the fourth sample, so samples
    // 1 and 2 land in drained and the fourth is left in the queue.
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
  // An end of stream between samples is a normal end, even before the first one. Cutting 5 bytes
  // off leaves the fourth sample incomplete: three are queued and the stream counts as failed. For
  // garbage the expected text stops at the common prefix, leaving the decoder's wording open.
  struct Case {
    std::string name, data;
    size_t queued;
    bool failed;
    std::string end;
  };
  for (const Case& c :
       {Case{"silent peer", "", 0, false, "error reading sample: EOF"},
        Case{"whole stream", good, 4, false, "error reading sample: EOF"},
        Case{"truncated", good.substr(0, good.size() - 5), 3, true, "error reading sample: unexpected EOF"},
        Case{"garbage", std::string("\xfa\xff\xff\xff\xff\xff\x01\x02", 8), 0, true, "error reading sample: "}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    SampleQueue q = NewSampleQueue();
    const Collected got = Collect(c.data, q);
    EXPECT_EQ(q.Size(), c.queued);
    EXPECT_EQ(got.samples, c.queued);
    EXPECT_EQ(got.stream_failed, c.failed);
    EXPECT_THAT(log.Text(), HasSubstr(c.end));
  }
}

// A stream that ends after the link's stop closed was ended by the link
// (the peer replaced, or the link stopping): no error, and no warning.
TEST(SampleIntake, StreamEndedByTheLinkIsNoError) {
  testing::LogCapture log;
  SampleQueue q = NewSampleQueue();
  Signal stop;
  // Closed before reading starts, yet the four samples are still collected: the signal changes how
  // the end is reported, not what is read.
  stop.Close();
  const Collected got = Collect(testing::SampleFixture("samples.gob"), q, {}, {}, stop);
  EXPECT_EQ(got.samples, 4u);
  EXPECT_FALSE(got.stream_failed);
  EXPECT_EQ(log.Text(), "");
  std::string word;
  // A missing task list counts as empty, which leaves word blank and fails the check below.
  for (const auto& t : health::checkin::Snapshot().Tasks.value_or(std::vector<api::AgentTaskStatus>{})) {
    if (t.Name == "collectQuerySamples") word = t.Status;
  }
  EXPECT_EQ(word, "ExitedOK");  // its last word was the last sample's, not an error
}

// The warnings of a peer that keeps failing: the first of each kind, then
// a count with the latest of its kind at most once a minute.
TEST(SampleIntake, ReadErrorsAreThrottledByKind) {
  testing::LogCapture log;
  ReadErrorLog::TimePoint now{};
  // The clock reads now by reference, so changing that variable moves time without sleeping.
  ReadErrorLog errors([&] { return now; });
  auto at = [&](int seconds, const Error& e) {
    now = ReadErrorLog::TimePoint{} + std::chrono::seconds(seconds);
    errors.Log(e);
  };
  at(0, Error("unknown type id 5"));
  at(1, Error("unknown type id 7"));  // the same kind: malformed data
  at(2, EofError());
  at(3, Error("read: Connection reset by peer", "error", Cause::Io));
  at(30, Error("message of 9000000 bytes exceeds the limit of 1048576"));
  at(61, EofError());  // counted; the malformed ones are due
  now = ReadErrorLog::TimePoint{} + std::chrono::seconds(62);
  errors.Flush();      // the EOF is due
  errors.Flush();      // nothing more
  at(200, Error("unknown type id 9"));  // quiet for a minute: as it is
  const std::string text = log.Text();
  std::vector<std::string> lines;
  // Cuts the log into lines and drops what the logger puts before the message, so that the
  // comparison does not depend on its line format.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(
        text.substr(text.find("error reading sample:", at), end - text.find("error reading sample:", at)));
  }
  // Malformed data is logged at 0 s, then counted at 1 s and 30 s. The call at 61 s, although it
  // brings an EOF, releases that count of 2 with the latest message. The EOF itself was logged at
  // 2 s, so its repeat has to wait for the flush at 62 s.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error reading sample: unknown type id 5",
                       "error reading sample: EOF",
                       "error reading sample: read: Connection reset by peer",
                       "error reading sample: message of 9000000 bytes exceeds the limit of 1048576 "
                       "(repeated 2 times in the last 1m1s)",
                       "error reading sample: EOF (repeated once in the last minute)",
                       "error reading sample: unknown type id 9",
                   }));

  // A flood of ten thousand in ten minutes: eleven lines.
  testing::LogCapture flood;
  ReadErrorLog many([&] { return now; });
  // One error every 60 ms makes 1000 a minute. The first is logged at once, and i = 1000, 2000 up
  // to 9000 release nine summaries. The remaining 9001 to 9999 are 999 errors, which the flush at
  // ten minutes writes as the eleventh line.
  for (int i = 0; i < 10000; ++i) {
    now = ReadErrorLog::TimePoint{} + std::chrono::milliseconds(60 * i);
    many.Log(Error(fmt::format("unknown type id {}", i)));
  }
  now = ReadErrorLog::TimePoint{} + std::chrono::minutes(10);
  many.Flush();
  const std::string floodText = flood.Text();
  EXPECT_EQ(std::count(floodText.begin(), floodText.end(), '\n'), 11) << floodText;
  EXPECT_THAT(floodText, HasSubstr("unknown type id 9999 (repeated 999 times in the last minute)"));
}

TEST(SampleIntake, DisabledSamplingQueuesNothing) {
  SampleQueue q = NewSampleQueue();
  Collect(testing::SampleFixture("samples.gob"), q, Sampling{.disable_sampling = true});
  EXPECT_EQ(q.Size(), 0u);
}

TEST(SampleIntake, TryGetSample) {
  SampleQueue q = NewSampleQueue();
  Sampling sampling;
  sampling.filter = std::make_shared<PatternFilter>(*PatternFilter::New("", "SELECT"));
  sampling.rules = std::make_shared<TextRules>(*TextRules::New(false, nullptr, ""));
  auto empty = tryGetSample(q, sampling);
  // With no sample returned, open tells a queue that is merely empty from a closed one, and more
  // tells whether an entry was taken out.
  EXPECT_TRUE(!empty.sample && empty.open && !empty.more);

  auto blocked = std::make_shared<api::QuerySample>();
  blocked->Text = "SELECT 1";
  auto bare = std::make_shared<api::QuerySample>();
  bare->Text = "/**/";
  bare->Truncated = true;
  q.TrySend(blocked);
  q.TrySend(bare);
  auto first = tryGetSample(q, sampling);
  // The filter dropped this entry, but more stays true so that a caller goes on to the next one.
  EXPECT_TRUE(!first.sample && first.open && first.more);
  auto second = tryGetSample(q, sampling);
  ASSERT_TRUE(second.sample && second.more);
  EXPECT_EQ(second.sample->Text, "");
  EXPECT_EQ(second.sample->TextEmptyReason, "text-empty");
  EXPECT_FALSE(second.sample->Truncated);

  q.TrySend(bare);
  sampling.disable_sampling = true;
  auto off = tryGetSample(q, sampling);
  // Disabled sampling still takes the entry out, so the queue is empty when it is closed below.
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
  // Collected without text rules, so the texts are still whole in the queue; the uploader applies
  // the rules.
  Collect(testing::SampleFixture("samples.gob"), q);

  auto wl = std::make_shared<SampleTextWhitelist>();
  // Query 1 is the second sample in the fixture, hence the one at posted[1] that keeps its text.
  wl->Set(1, true);
  Sampling sampling;
  sampling.rules = std::make_shared<TextRules>(*TextRules::New(true, wl, ""));
  SampleUploader up(q, health::checkin::StartWithTimeout("sendQuerySamplesToAPI", {}), sampling,
                    {api::NewClient("tok"), nullptr});
  EXPECT_FALSE(up.Pass(true));
  // The base URI is shared by the whole process. It is put back before the ASSERT lines, which
  // return from the test on failure and would leave later tests with this service's address.
  api::SetBaseURI(std::string(api::kDefaultBaseURI));

  auto reqs = service.Requests("/v2/queries/samples");
  ASSERT_EQ(reqs.size(), 1u);
  auto posted = nlohmann::json::parse(reqs[0].body);
  ASSERT_EQ(posted.size(), 4u);
  // Ids are posted as decimal strings and texts in Base64.
  EXPECT_EQ(posted[0]["query"], std::to_string(0x1234567890abcdefULL));
  EXPECT_EQ(posted[0]["text"], "");
  EXPECT_EQ(posted[0]["textEmptyReason"], "text-disabled");
  EXPECT_EQ(posted[1]["text"], api::Base64("GET k"));
}

}  // namespace
}  // namespace hm::agent::samples
