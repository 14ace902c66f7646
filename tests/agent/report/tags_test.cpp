/*
 * Checks how host tags are cleaned, merged from several sources and sent to the API as PUT
 * requests. The test plays the clock by delivering base ticks by hand, and a fake service records
 * what the syncer sends. Source lists and ticks are handled apart from the test's thread, so a
 * test first delivers a list and waits for its queue to drain, then lets a minute of ticks pass,
 * then waits for the request. To show that nothing more was sent, it lets further minutes pass
 * before counting requests.
 */
#include "agent/report/tags.h"
#include "core/ticker_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "core/ts.h"
#include "fakes/fake_service.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace hm::agent::report::tags {
namespace {

using namespace std::chrono_literals;
using ::hm::fakes::FakeService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

api::Tag T(std::string k, std::string v) { return api::Tag{std::move(k), std::move(v)}; }

// Waits until a queue is empty, with a generous bound.
template <typename Q>
void WaitDrained(const Q& q) {
  // Polls, because the queue is emptied by its reader and not by the caller. An empty queue means
  // the last item was taken, not that it was dealt with; a caller that needs the latter must add a
  // step, as Deliver does with its second copy.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (q.Size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(q.Size(), 0u);
}

TEST(CleanupTagNameValueTest, ReplacesDropsAndDeduplicates) {
  struct Case {
    const char* what;
    std::vector<api::Tag> in;
    std::vector<api::Tag> want;
  };
  // The second case splits its literal because a b straight after \xa9 would be read as one more
  // hex digit. Its value is w, a two-byte letter, b, a slash and a three-byte sign, five
  // characters in all, hence w_b__ and not one _ per byte. The case after it holds a three-byte
  // sequence cut to two bytes, which is no character and so gives two.
  const Case cases[] = {
      {"allowed characters stay", {T("env:prod", "a.b,c#d-e_f")}, {T("env:prod", "a.b,c#d-e_f")}},
      {"one _ per character",
       {T("web server",
          "w\xc3\xa9"
          "b/\xe2\x82\xac")},
       {T("web_server", "w_b__")}},
      {"invalid bytes count one each", {T("k\xff\xfe", "\xe2\x82")}, {T("k__", "__")}},
      {"empty keys are dropped", {T("", "x"), T("ok", "")}, {T("ok", "")}},
      {"a key of replaced characters stays", {T("!!", "v")}, {T("__", "v")}},
      {"greater value wins", {T("role", "db"), T("role", "app")}, {T("role", "db")}},
      {"cleaned keys collide", {T("a b", "1"), T("a_b", "2")}, {T("a_b", "2")}},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanupTagNameValue(c.in), c.want) << c.what;
  // Equality ignores the order of the tags but not their values or their number.
  EXPECT_TRUE(equalTagPayload({}, {}));
  EXPECT_TRUE(equalTagPayload({T("a", "1"), T("b", "2")}, {T("b", "2"), T("a", "1")}));
  EXPECT_FALSE(equalTagPayload({T("a", "1")}, {T("a", "2")}));
  EXPECT_FALSE(equalTagPayload({T("a", "1")}, {T("a", "1"), T("b", "2")}));
  EXPECT_EQ(FormatTags({T("env:prod", ""), T("role", "db")}), "[{env:prod } {role db}]");
}

// A syncer on a ticker driven by hand, the service fake as the API.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override { api::SetBaseURI(service_.url()); }
  void TearDown() override {
    // Let go before the default address comes back, so that a late tick does not send test tags
    // there.
    syncer_.reset();
    api::SetBaseURI(std::string(api::kDefaultBaseURI));
  }

  void Start(std::string mode) {
    polytick::Subscriber sub = ticker_->Subscribe("TagSyncer");
    sub.C();  // started before the first base tick
    // The test keeps a copy of the subscriber to watch the queue the syncer reads, which is how
    // Minute learns that a tick was taken.
    handle_ = sub;
    syncer_ = NewSyncer(42, polytick::Subscription(sub), client_, std::move(mode));
  }

  // One base tick per second for a minute; returns once the syncer has
  // taken the minute's tick (and so finished with the one before).
  void Minute() {
    for (int i = 0; i < 60; ++i) polytick::TickerTestPeer::Tick(*ticker_, now_ += 1s);
    WaitDrained(handle_->C());
  }

  // Delivers a source's list and waits until the source task stored it
  // (taking the second copy means it is done with the first).
  static void Deliver(const Chan<api::TagsPayload>& q, std::vector<api::Tag> additions) {
    // The repeat does not disturb the result: a source that delivers the same list again leaves
    // the merged list as it was.
    api::TagsPayload p{additions, std::nullopt};
    ASSERT_TRUE(q.Send(p));
    ASSERT_TRUE(q.Send(p));
    WaitDrained(q);
  }

  std::vector<nlohmann::json> Bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : service_.Requests("/v2/hosts/42/tags")) {
      EXPECT_EQ(r.method, "PUT");
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  hm::testing::LogCapture log_;
  FakeService service_;
  std::shared_ptr<api::Client> client_ = api::NewClient("token");
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::Ticker::New(1h, -1ns);
  // Not a multiple of 60: the remainder is 20, so a minute aligned to the clock would end at the
  // 40th tick. The merge test sees nothing until the 60th, so the minute is counted from the ticks
  // delivered.
  polytick::TickTime now_ = ts::Time(1'700'000'000);
  std::optional<polytick::Subscriber> handle_;
  // Declared last and so destroyed first, ahead of the ticker, client and service that it works
  // with.
  std::shared_ptr<Syncer> syncer_;
};

TEST_F(SyncerTest, MergeSendsOnceAMinuteOnlyWhenTheListChanges) {
  Start("merge");
  auto host = syncer_->AddSource("HostTags");
  Deliver(host, {T("env:prod", ""), T("web server", "")});
  host.Close();  // its tags stay in force

  for (int i = 0; i < 59; ++i) polytick::TickerTestPeer::Tick(*ticker_, now_ += 1s);
  EXPECT_EQ(handle_->C().Size(), 0u);  // nothing before the minute is up
  polytick::TickerTestPeer::Tick(*ticker_, now_ += 1s);
  ASSERT_TRUE(service_.WaitForRequests(1, 30s));
  EXPECT_EQ(Bodies().at(0), nlohmann::json::parse(R"({"additions":[
      {"key":"env:prod","value":""},{"key":"web_server","value":""}],"removals":null})"));

  // The second minute makes sure that the tick of the first was dealt with. An upload in either
  // would spoil the count of three at the end.
  Minute();  // unchanged
  Minute();
  auto a = syncer_->AddSource("A");
  auto b = syncer_->AddSource("B");
  // Both sources set role. The greater value wins across sources just as within one list, so db is
  // sent and app is not.
  Deliver(a, {T("role", "db")});
  Deliver(b, {T("role", "app")});
  Minute();
  ASSERT_TRUE(service_.WaitForRequests(2, 30s));
  Deliver(b, {T("role", "app")});  // same merged list again
  Minute();
  Deliver(a, {T("role", "db2")});
  Minute();
  ASSERT_TRUE(service_.WaitForRequests(3, 30s));
  // Gives an unwanted fourth upload time to arrive before the requests are counted.
  Minute();
  Minute();

  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["additions"], nlohmann::json::parse(R"([{"key":"env:prod","value":""},
      {"key":"role","value":"db"},{"key":"web_server","value":""}])"));
  EXPECT_EQ(bodies[2]["additions"][1]["value"], "db2");
  EXPECT_THAT(log_.Text(), HasSubstr("updated tags to [{env:prod } {web_server }]"));
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndReplacesAllTags) {
  Start("mirror");
  auto a = syncer_->AddSource("A");
  auto b = syncer_->AddSource("B");
  // Only one of the two registered sources has delivered. Mirror mode sends the removal "*" along
  // with its additions, so an upload now would replace the host's tags without those of B.
  Deliver(a, {T("env", "prod")});
  Minute();
  Minute();
  EXPECT_EQ(service_.RequestCount(), 0u);
  Deliver(b, {T("role", "db")});
  Minute();
  ASSERT_TRUE(service_.WaitForRequests(1, 30s));
  EXPECT_EQ(Bodies().at(0), nlohmann::json::parse(R"({"additions":[
      {"key":"env","value":"prod"},{"key":"role","value":"db"}],"removals":["*"]})"));
}

TEST_F(SyncerTest, AFailedSendIsNotRetriedUntilTheListChanges) {
  service_.Serve("/v2/hosts/42/tags", FakeService::Answer{.status = 500, .body = "{}"});
  Start("merge");
  auto a = syncer_->AddSource("A");
  Deliver(a, {T("env", "prod")});
  Minute();
  ASSERT_TRUE(service_.WaitForRequests(1, 30s));
  // The list counts as sent although the service answered 500, so these minutes bring no request;
  // only the changed value below does.
  Minute();
  Minute();
  EXPECT_EQ(service_.RequestCount(), 1u);
  EXPECT_THAT(log_.Text(), HasSubstr("can't update tags:"));
  Deliver(a, {T("env", "test")});
  Minute();
  ASSERT_TRUE(service_.WaitForRequests(2, 30s));
}

// The host's own tags: a list of usual size is logged and sent whole; a
// runaway one is cut to the bounds, which one warning says, and the log
// line shows it in short.
TEST_F(SyncerTest, HostTagsAreBoundedAndLoggedInShort) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    size_t firstKept;  // the kept ones follow it in order
    size_t kept;
    const char* warning;  // "" for none
  };
  std::vector<std::string> many;
  for (int i = 0; i < 1500; ++i) many.push_back("t" + std::to_string(i));
  std::vector<std::string> large;
  for (char c = 'a'; c < 'a' + 10; ++c) large.push_back(std::string(9999, 'x') + c);
  // The first entry is one byte over the limit, so it is skipped without ending the search. The
  // next ones have 10000 bytes each: six make 60000, a seventh would make 70000 and pass 65536. So
  // 6 of 11 are kept, starting at index 1.
  large.insert(large.begin(), std::string(kMaxHostTagBytes + 1, 'y'));  // alone too large
  const Case cases[] = {
      {"usual", {"env:prod", "web server"}, 0, 2, ""},
      {"too many", many, 0, kMaxHostTags,
       "host-tags: 1000 of 1500 tags kept (at most 1000 tags of 65536 bytes in all)"},
      {"too large", large, 1, 6, "host-tags: 6 of 11 tags kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so each begins with a new syncer, no recorded requests and an
    // empty log; otherwise a warning from the case before could match.
    syncer_.reset();
    service_.ClearRequests();
    ASSERT_EQ(::truncate(log_.path().c_str(), 0), 0);
    Start("merge");
    AddHostTags(*syncer_, c.entries);
    // The source task stores the list in its own time: minutes pass until
    // it is sent (a bound only).
    for (int i = 0; i < 300 && !service_.WaitForRequests(1, 100ms); ++i) Minute();
    ASSERT_EQ(service_.RequestCount(), 1u);
    const auto sent = Bodies().at(0)["additions"];
    ASSERT_EQ(sent.size(), c.kept);
    // The upload need not keep the order of the entries, so keys are looked up in a set. With the
    // size checked above, finding each expected key means that no other was sent.
    std::set<std::string> keys;
    for (const auto& t : sent) keys.insert(t["key"]);
    for (size_t i = 0; i < c.kept; ++i) {
      const std::string& key = c.entries[c.firstKept + i];
      EXPECT_TRUE(keys.contains(key == "web server" ? "web_server" : key)) << "in order: " << i;
    }

    const std::string log = log_.Text();
    std::string tagged;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Host tagged as: ") != std::string::npos) tagged = line;
      // Twice the limit leaves room for what the logger and the message put around the tags.
      EXPECT_LT(line.size(), 2 * kMaxTagLogBytes) << "no line of the list's size";
    }
    if (*c.warning == '\0') {
      // This line shows the names as configured, still with the space in "web server"; the upload
      // carries the cleaned name.
      EXPECT_THAT(tagged, ::testing::EndsWith("Host tagged as: [{env:prod } {web server }]"));
      EXPECT_THAT(log, ::testing::Not(HasSubstr("[WARN]")));
    } else {
      EXPECT_THAT(log, HasSubstr(c.warning));
      EXPECT_THAT(tagged, ::testing::EndsWith(fmt::format("...] ({} in all)", c.kept)));
    }
  }
}

TEST(SummarizeTagsTest, ShowsTheLeadingTagsThatFit) {
  const std::vector<api::Tag> tags = {T("a", ""), T("bb", "1"), T("c", "")};
  EXPECT_EQ(SummarizeTags(tags, 100), "[{a } {bb 1} {c }]");
  // The whole text has exactly 18 characters. With 17, the last tag gives way to "...", and "[{a }
  // {bb 1} ...]" fills the 17 exactly, so the count after the bracket is not part of the limit.
  // With 5, there is room for "[...]" alone.
  EXPECT_EQ(SummarizeTags(tags, 18), "[{a } {bb 1} {c }]");
  EXPECT_EQ(SummarizeTags(tags, 17), "[{a } {bb 1} ...] (3 in all)");
  EXPECT_EQ(SummarizeTags(tags, 5), "[...] (3 in all)");
  EXPECT_EQ(SummarizeTags({}, 2), "[]");
}

TEST_F(SyncerTest, ASourceNameRegisteredTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death test matches standard error, and the fixture's log capture would otherwise keep the
  // message from it.
  log::detail::ResetForTest();  // the message goes to standard error
  EXPECT_EXIT(
      {
        Start("merge");
        syncer_->AddSource("HostTags");
        syncer_->AddSource("HostTags");
      },
      ::testing::ExitedWithCode(1), "tag source HostTags already registered: true");
}

}  // namespace
}  // namespace hm::agent::report::tags
