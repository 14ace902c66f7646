/*
 * Runs the API client against a local fake HTTP service and checks both ends of the exchange: what
 * the service received and what the caller got back. The fixture points the process-wide base URI
 * at its own service and restores the default afterwards. A typical test sets an answer with
 * Serve, calls makeRequest, then reads Requests for the wire view, GetStats for the counters and
 * the Outcome, where an error and a response can stand side by side. Byte counters are compared
 * with the size the fake saw on the wire, after compression. Gzip is also checked by itself
 * against zlib.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "fakes/fake_service.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace hm::api {
namespace {

using ::hm::fakes::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive on purpose: the tests search errors and logs for this text, and a common word could
// match by chance.
constexpr char kToken[] = "tok-5ecret-4e1d";

JsonValue SmallBody() {
  JsonValue v = JsonValue::object();
  v["a"] = 1;
  return v;
}

// A client of a fresh fake service, with the log going to a file.
class ClientTest : public ::testing::Test {
 protected:
  // client_ is built with the fixture's members, before SetUp runs, so these tests rely on the
  // client taking the base URI when it sends rather than when it is created.
  void SetUp() override { SetBaseURI(service_.url()); }
  void TearDown() override { SetBaseURI(std::string(kDefaultBaseURI)); }

  std::string LogText() const { return log_.Text(); }
  // Fails the test if the token shows anywhere in an error or the log.
  void ExpectNoToken(const Outcome& out) {
    if (out.error) {
      EXPECT_THAT(out.error->message, Not(HasSubstr(kToken)));
    }
    EXPECT_THAT(LogText(), Not(HasSubstr(kToken)));
  }

  // Declared first, so the capture is in place before the service and the client exist and
  // outlives both.
  hm::testing::LogCapture log_;
  FakeService service_;
  std::shared_ptr<Client> client_ = NewClient(kToken);
};

TEST_F(ClientTest, EveryRequestCarriesTheFixedHeadersAndAContentType) {
  // The header name is given in lower case to show that the client rewrites it to its canonical
  // form.
  client_ = NewClient(kToken, {.headers = {{"x-request-id", "r1"}}});
  auto out = client_->makeRequest("GET", "/ping", {}, {}, {});
  // The text after << is evaluated only when the check fails, so a successful outcome's empty
  // error is not dereferenced.
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_EQ(out.response->status_code, 200);
  EXPECT_EQ(out.response->Status, "200 OK");

  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v2/ping");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("User-Agent"), "halcyonmesh-go-api-client/v0.2.4");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.has_header("Content-Encoding"));
  EXPECT_EQ(r.body, "");
  // Extra headers go out under their canonical name.
  EXPECT_EQ(r.headers.count("X-Request-Id"), 1u);
  // Compares the stored spelling itself, so the check holds even if the map's lookup ignores case.
  EXPECT_TRUE(std::any_of(r.headers.begin(), r.headers.end(),
                          [](const auto& h) { return h.first == "X-Request-Id" && h.second == "r1"; }));
}

TEST_F(ClientTest, BodiesAreEncodedCompressedAndCounted) {
  struct Case {
    const char* name;
    bool gzip;
    Body body;
    std::string contentType, contentEncoding, received;
  };
  // Uncompressed JSON ends in a line end and compressed JSON does not. A stream is compressed only
  // if its last field asks for it, even with gzip enabled, and a request without a body gets no
  // Content-Encoding but still a Content-Type.
  const Case cases[] = {
      {"json, gzip", true, SmallBody(), "application/json", "gzip", R"({"a":1})"},
      {"json, no gzip", false, SmallBody(), "application/json", "", "{\"a\":1}\n"},
      {"plain stream", true, Stream{"plain text", "text/plain", "", false}, "text/plain", "", "plain text"},
      {"stream to gzip", true, Stream{"a,b\n1,2\n", "text/csv", "", true}, "text/csv", "gzip", "a,b\n1,2\n"},
      {"no body", true, Body{}, "application/json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    // A new client for each case starts its counters at zero, so the totals below belong to one
    // request.
    auto client = NewClient(kToken, {.gzipEnabled = c.gzip});
    auto out = client->makeRequest("POST", "/events", {}, c.body, {});
    ASSERT_TRUE(out.ok()) << out.error->message;

    const auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.header("Content-Encoding"), c.contentEncoding);
    EXPECT_EQ(r.gzip_error, "");
    EXPECT_EQ(r.body, c.received);

    const Stats s = client->GetStats();
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.bytes, r.wire_size);
    // A request without a body must not leave a zero entry under its key.
    if (r.wire_size == 0) {
      EXPECT_TRUE(s.bytes_per_key.empty());
    } else {
      EXPECT_EQ(s.bytes_per_key.at("events"), r.wire_size);
    }
  }
}

TEST_F(ClientTest, QueryIsEncodedWithSortedKeysAndPathsKeepTheirOwnQuery) {
  ASSERT_TRUE(
      client_->makeRequest("GET", "/q", {{"type", "redis"}, {"b", "x y&z=/?"}, {"a", "\xc3\xbc"}}, {}, {}).ok());
  ASSERT_TRUE(client_->makeRequest("GET", "/hosts/1/credentials?type=redis", {}, {}, {}).ok());
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Keys given as type, b, a come out sorted. The two UTF-8 bytes of the first value are escaped
  // one by one, a space becomes a plus, and "/" and "?" are escaped too. A query written into the
  // path passes through as it stands.
  EXPECT_EQ(requests[0].query, "a=%C3%BC&b=x+y%26z%3D%2F%3F&type=redis");
  EXPECT_EQ(requests[1].path, "/v2/hosts/1/credentials");
  EXPECT_EQ(requests[1].query, "type=redis");
}

TEST_F(ClientTest, ReadOnlyClientSendsOnlyGetAndHead) {
  client_ = NewClient(kToken, {.readOnly = true});
  // The 500 is a trap: a request that did go out would come back as an error instead of the
  // made-up 200.
  service_.Serve("/v2/events", {.status = 500, .body = R"({"a":"b"})"});
  // Lower-case "get" belongs here because the method is compared by exact case, so it counts as a
  // write.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    StringMap result{{"kept", "yes"}};
    auto out = client_->makeRequest(method, "/events", {}, SmallBody(), DecodeInto(result));
    ASSERT_TRUE(out.ok()) << method;
    EXPECT_EQ(out.response->status_code, 200);
    EXPECT_EQ(out.response->Status, "200 OK");
    EXPECT_EQ(result, (StringMap{{"kept", "yes"}}));
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);

  service_.Serve("/v2/config", {.body = R"({"a":"b"})"});
  StringMap result;
  ASSERT_TRUE(client_->makeRequest("GET", "/config", {}, {}, DecodeInto(result)).ok());
  EXPECT_EQ(result, (StringMap{{"a", "b"}}));
  EXPECT_EQ(service_.RequestCount(), 1u);
}

TEST_F(ClientTest, NonSuccessAnswerIsAnErrorBesideTheDecodedResponse) {
  service_.Serve("/v2/things", {.status = 404, .body = R"({"a":"b"})"});
  StringMap result;
  auto out = client_->makeRequest("POST", "/things", {}, SmallBody(), DecodeInto(result));
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(out.error);
  // The size in the message is that of the request body as sent, after compression, hence taken
  // from the fake.
  EXPECT_EQ(out.error->message,
            "HTTP Status Code: 404 Not Found [sending " + std::to_string(requests[0].wire_size) + " bytes]");
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->status_code, 404);
  // Decoding happens for error statuses too, so callers can read details the service puts in the
  // body.
  EXPECT_EQ(result, (StringMap{{"a", "b"}}));

  // A body that does not decode leaves the status error in place.
  service_.Serve("/v2/down", {.status = 503, .body = "<html>down</html>", .content_type = "text/html"});
  out = client_->makeRequest("GET", "/down", {}, {}, DecodeInto(result));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "HTTP Status Code: 503 Service Unavailable [sending 0 bytes]");
  ExpectNoToken(out);
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedWithAPrintablePrefix) {
  // 11 bytes of awkward characters plus 70 times x: a line end, a tab, quotes, a backslash and one
  // two-byte letter.
  const std::string body = std::string("ok\n\t\"q\\\" \xc3\xa9") + std::string(70, 'x');
  ASSERT_EQ(body.size(), 81u);
  service_.Serve("/v2/events", {.body = body, .content_type = "text/plain"});
  service_.Serve("/v2/fail", {.status = 500, .body = body});

  // No logger: nothing logged.
  ASSERT_TRUE(client_->makeRequest("POST", "/events", {}, SmallBody(), {}).ok());
  EXPECT_EQ(LogText(), "");

  client_ = NewClient(kToken, {.log = log::Logger{}});
  ASSERT_TRUE(client_->makeRequest("POST", "/events", {}, SmallBody(), {}).ok());
  // A failed request drains its body silently.
  ASSERT_TRUE(client_->makeRequest("POST", "/fail", {}, SmallBody(), {}).error);
  // A body read into a result is expected.
  std::string sink;
  ASSERT_TRUE(client_->makeRequest("POST", "/events", {}, SmallBody(), StreamWriter{&sink}).ok());
  EXPECT_EQ(sink, body);

  const std::string log = LogText();
  // The log shows the full size, 81, but only the first 50 bytes: the 11 awkward ones and 39 of
  // the x's. An unprintable byte becomes a dot, so the two-byte letter gives two, while quotes and
  // backslashes are escaped.
  const std::string line =
      R"( POST /events unexpected payload[81] "ok..\"q\\\" ..)" + std::string(39, 'x') + "\"\n";
  EXPECT_THAT(log, HasSubstr(line));
  // First and last match being the same place means exactly one such line, although three requests
  // were made with the logger set.
  EXPECT_EQ(log.find("unexpected payload"), log.rfind("unexpected payload")) << log;
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

TEST_F(ClientTest, EmptyAnswersAndEndOfInput) {
  struct Case {
    const char* name;
    FakeService::Answer answer;
    std::string error;  // "" for none
  };
  // Blanks count as an empty answer when no length was announced, but with an announced length the
  // decoder expects a value and reports EOF. Decoding stops after the first JSON value, so
  // trailing text does no harm.
  const Case cases[] = {
      {"empty, length not announced", {.content_length = false}, ""},
      {"blanks, length not announced", {.body = " \r\n\t", .content_length = false}, ""},
      {"empty, announced length 0", {}, ""},
      {"blanks, announced length", {.body = "  "}, "EOF"},
      {"null", {.body = "null"}, ""},
      {"trailing data ignored", {.body = R"({"a":"1"} trailing)"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Serve("/v2/x", c.answer);
    StringMap result;
    auto out = client_->makeRequest("GET", "/x", {}, {}, DecodeInto(result));
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error->message;
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message, c.error);
    }
  }
}

// HTTP sends no body in answer to HEAD, whatever the same path gives for GET, so an attempt to
// decode would fail for lack of input.
TEST_F(ClientTest, HeadAnswersAreNotDecoded) {
  service_.Serve("/v2/x", {.body = R"({"a":"b"})"});
  StringMap result;
  auto out = client_->makeRequest("HEAD", "/x", {}, {}, DecodeInto(result));
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_TRUE(result.empty());
}

TEST_F(ClientTest, StreamWriterReceivesTheRawBodyAndSetsAcceptHeaders) {
  // The length is passed explicitly because the embedded zero byte would otherwise end the string
  // after "prof".
  const std::string raw("prof\0ile\xff", 9);
  service_.Serve("/v2/profile", {.body = raw, .content_type = "application/octet-stream"});
  std::string sink;
  auto out =
      client_->makeRequest("GET", "/profile", {}, {}, StreamWriter{&sink, "application/x-profile", "identity"});
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_EQ(sink, raw);
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The writer's second and third fields replace the default Accept and set Accept-Encoding.
  EXPECT_EQ(requests[0].header("Accept"), "application/x-profile");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

TEST_F(ClientTest, RedirectsAreRefused) {
  const std::string url = service_.url() + "/v2/events";
  struct Case {
    FakeService::Answer answer;
    std::string error;
  };
  // A redirect is refused whether its target is a relative path, the same service or another host.
  // A 302 without Location and a 300 with one are ordinary non-success statuses instead.
  const Case cases[] = {
      {FakeService::Redirect(302, "/v2/elsewhere"),
       "Post \"" + url + "\": api-client does not follow HTTP redirects"},
      {FakeService::Redirect(307, service_.url() + "/v2/elsewhere"),
       "Post \"" + url + "\": api-client does not follow HTTP redirects"},
      {FakeService::Redirect(308, "https://example.invalid/"),
       "Post \"" + url + "\": api-client does not follow HTTP redirects"},
      // Not redirects: no Location, or a code that is never followed.
      {{.status = 302}, "HTTP Status Code: 302 Found [sending "},
      {FakeService::Redirect(300, "/v2/elsewhere"), "HTTP Status Code: 300 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    service_.Serve("/v2/events", c.answer);
    auto out = client_->makeRequest("POST", "/events", {}, SmallBody(), {});
    ASSERT_TRUE(out.error);
    EXPECT_THAT(out.error->message, ::testing::StartsWith(c.error));
    // The refused redirect's own response is still handed over, so the caller can see its status.
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status_code, c.answer.status);
  }
  EXPECT_TRUE(service_.Requests("/v2/elsewhere").empty());
}

TEST_F(ClientTest, CountersKeyBytesByFirstPathSegment) {
  // The key is the text between the leading slash and the next one. "/" and "//x" have nothing
  // there and "events" has no leading slash, so all three fall under "_".
  const char* paths[] = {"/hosts/7/variables", "/hosts/7/variables", "/events", "/", "//x", "events"};
  for (const char* path : paths) {
    ASSERT_TRUE(client_->makeRequest("PUT", path, {}, SmallBody(), {}).ok()) << path;
  }
  ASSERT_TRUE(client_->makeRequest("GET", "/hosts", {}, {}, {}).ok());  // no body: no bytes

  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  const Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 7u);
  const std::map<std::string, uint64_t> expected = {
      {"hosts", requests[0].wire_size + requests[1].wire_size},
      {"events", requests[2].wire_size},
      {"_", requests[3].wire_size + requests[4].wire_size + requests[5].wire_size},
  };
  // Comparing whole maps also proves that no further key was created, for instance by the GET
  // without a body.
  EXPECT_EQ(s.bytes_per_key, expected);
  EXPECT_EQ(s.bytes, expected.at("hosts") + expected.at("events") + expected.at("_"));
}

TEST_F(ClientTest, ProcessWideStatsAddEveryClient) {
  // The process-wide totals carry over from earlier tests, so only differences mean anything here.
  const Stats before = GetStats();
  auto other = NewClient("other");
  ASSERT_TRUE(client_->makeRequest("POST", "/events", {}, SmallBody(), {}).ok());
  ASSERT_TRUE(other->makeRequest("POST", "/events", {}, SmallBody(), {}).ok());
  ASSERT_TRUE(other->makeRequest("PUT", "/hosts/1/tags", {}, SmallBody(), {}).ok());
  const Stats after = GetStats();
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 3u);

  // A key may not exist yet in the first snapshot; it then counts as 0, where at() would throw.
  auto key = [](const Stats& s, const std::string& k) {
    auto it = s.bytes_per_key.find(k);
    return it == s.bytes_per_key.end() ? uint64_t{0} : it->second;
  };
  EXPECT_EQ(after.requests - before.requests, 3u);
  EXPECT_EQ(key(after, "events") - key(before, "events"), requests[0].wire_size + requests[1].wire_size);
  EXPECT_EQ(key(after, "hosts") - key(before, "hosts"), requests[2].wire_size);
  EXPECT_EQ(after.bytes - before.bytes, requests[0].wire_size + requests[1].wire_size + requests[2].wire_size);
}

// Bodies of every size, from empty to past the largest window, come back
// whole through a standard gzip reader, at the default and the extreme
// levels; large ones still compress.
TEST(GzipTest, EverySizeInflatesBackWithAStandardReader) {
  std::string text;
  // Multiplying by 7919, which shares no factor with 1000, scatters the numbers (0, 919, 838, ...)
  // so that the text is repetitive but not trivially periodic.
  for (int i = 0; text.size() < 300'000; ++i)
    text += "{\"name\":\"metric_" + std::to_string(i * 7919 % 1000) + "\"},";
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{4096}, size_t{40'000}, text.size()}) {
    for (int level : {-1, 0, 1, 9}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes at level " << level);
      const std::string_view in(text.data(), size);
      auto gz = Gzip(in, level);
      ASSERT_TRUE(gz.has_value()) << gz.error().message;
      z_stream zs{};
      // 15 is zlib's largest window and the added 16 makes it accept a gzip wrapper only, so a
      // bare zlib stream would fail here.
      ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
      // The spare byte gives inflate some room when size is 0 and lets surplus output show up as a
      // mismatch.
      std::string out(size + 1, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(gz->data());
      zs.avail_in = static_cast<uInt>(gz->size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      // All input and output space is offered in one call, so Z_STREAM_END means the stream was
      // complete and its checksum and length trailer matched.
      const int rc = inflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      inflateEnd(&zs);
      EXPECT_EQ(rc, Z_STREAM_END);
      EXPECT_TRUE(out == in);
      // Level 0 stores without compressing, and on short inputs the fixed gzip overhead would
      // spoil the ratio.
      if (size > 4096 && level != 0) {
        EXPECT_LT(gz->size(), size / 4);
      }
    }
  }
}

// The fake takes only a real gzip stream for gzip, so that a client which
// labels something else gzip fails its tests.
TEST_F(ClientTest, FakeInflatesOnlyRealGzipBodies) {
  const std::string json = R"({"a":"b"})";
  auto gz = Gzip(json, -1);
  ASSERT_TRUE(gz.has_value());
  std::string zlib(compressBound(json.size()), '\0');
  // Passed in as the room available and changed by compress2 to the size actually written, hence
  // the resize afterwards.
  uLongf zlibSize = zlib.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib.data()), &zlibSize,
                      reinterpret_cast<const Bytef*>(json.data()), json.size(), Z_DEFAULT_COMPRESSION),
            Z_OK);
  zlib.resize(zlibSize);
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" when the fake decodes it
  };
  // Dropping the last 4 bytes cuts only the length field at the end of the gzip trailer, so the
  // data is all there and yet the stream must be refused.
  const Case cases[] = {
      {"gzip", *gz, ""},
      {"zlib labelled gzip", zlib, "not a gzip stream (no gzip header)"},
      {"plain labelled gzip", json, "not a gzip stream (no gzip header)"},
      {"truncated gzip", gz->substr(0, gz->size() - 4), "invalid or truncated gzip body"},
      {"gzip with trailing bytes", *gz + "xx", "invalid or truncated gzip body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    // Labels the bytes as gzip without asking the client to compress them, so the fake receives
    // exactly c.body.
    auto out = client_->makeRequest("POST", "/events", {}, Stream{c.body, "application/json", "gzip", false}, {});
    const auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].gzip_error, c.error);
    EXPECT_EQ(requests[0].header("Content-Encoding"), "gzip");
    EXPECT_EQ(requests[0].wire_size, c.body.size());
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error->message;
      EXPECT_EQ(requests[0].body, json);
    } else {
      // The fake answers 400 to a body it can't inflate, which is how a mislabelled request
      // becomes visible to a test that looks only at the outcome.
      ASSERT_TRUE(out.response);
      EXPECT_EQ(out.response->status_code, 400);
    }
  }
}

TEST_F(ClientTest, BadAnswersAreClearErrors) {
  std::string gz;
  {
    auto zipped = Gzip(R"({"a":"b","c":"d"})", -1);
    ASSERT_TRUE(zipped.has_value());
    gz = *zipped;
  }
  struct Case {
    const char* name;
    FakeService::Answer answer;
    std::string error;  // a part of the message
  };
  // cut_after ends the connection after 5 bytes of a longer announced body, so the transfer itself
  // fails before any JSON is judged. The 100000 nested arrays must end in an ordinary type error
  // rather than exhaust the stack.
  const Case cases[] = {
      {"not JSON", {.body = "<html>oops</html>", .content_type = "text/html"}, "invalid JSON in answer"},
      {"truncated JSON", {.body = R"({"a":"b)"}, "invalid JSON in answer"},
      {"not an object", {.body = R"(["a"])"}, "json: cannot unmarshal array into a map of strings"},
      {"member not a string",
       {.body = R"({"a":"b","n":1})"},
       "json: cannot unmarshal number into the string value of \"n\""},
      {"truncated body", {.body = R"({"a":"b","c":"d"})", .cut_after = 5}, "transfer closed with"},
      // Answers are never asked for compressed, so none is inflated.
      {"compressed though not asked for",
       {.body = gz, .headers = {{"Content-Encoding", "gzip"}}},
       "invalid JSON in answer"},
      {"deeply nested", {.body = std::string(100000, '[') + std::string(100000, ']')}, "cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Serve("/v2/x", c.answer);
    StringMap result;
    auto out = client_->makeRequest("GET", "/x", {}, {}, DecodeInto(result));
    ASSERT_TRUE(out.error);
    EXPECT_THAT(out.error->message, HasSubstr(c.error));
    ExpectNoToken(out);
  }
}

TEST_F(ClientTest, OversizedAnswerIsAnError) {
  client_ = NewClient(kToken, {.max_response_body = 1000});
  const std::string big = R"({"a":")" + std::string(5000, 'x') + R"("})";
  // With an announced length the excess is known from the headers; without one it can only be
  // noticed as data arrives. Both ways have to fail and leave the result empty.
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced);
    service_.Serve("/v2/x", {.body = big, .content_length = announced});
    StringMap result;
    auto out = client_->makeRequest("GET", "/x", {}, {}, DecodeInto(result));
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(result.empty());
    ExpectNoToken(out);
  }
}

TEST_F(ClientTest, SilentServerIsCutByTheTimeLimit) {
  // A short limit keeps the test quick, as the fake never answers.
  client_ = NewClient(kToken, {.timeout = std::chrono::milliseconds(200)});
  service_.Serve("/v2/x", FakeService::Answer{.hang = true});
  auto out = client_->makeRequest("POST", "/x", {}, SmallBody(), {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->cause, Cause::Timeout) << out.error->message;
  EXPECT_FALSE(out.response);
  // The request counts although no answer came.
  EXPECT_EQ(client_->GetStats().requests, 1u);
  ExpectNoToken(out);
}

TEST_F(ClientTest, UnreachableServiceIsAnErrorAndStillCounted) {
  std::string url;
  {
    // Destroyed at the end of this block, which leaves an address where nothing listens any more.
    FakeService gone;
    url = gone.url();
  }
  SetBaseURI(url);
  auto out = client_->makeRequest("POST", "/events", {}, SmallBody(), {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->cause, Cause::ConnectionRefused) << out.error->message;
  EXPECT_FALSE(out.response);
  const Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 1u);
  // Bytes are counted per attempt, so the body's size is added even though no service received it.
  EXPECT_GT(s.bytes_per_key.at("events"), 0u);
  ExpectNoToken(out);
}

TEST_F(ClientTest, FailuresBeforeSendingSendAndCountNothing) {
  auto badLevel = NewClient(kToken, {.compressionLevel = 42});
  // JSON has no notation for NaN, so encoding the body has to fail.
  JsonValue nan = JsonValue::object();
  nan["score"] = std::nan("");

  // The requests run while this array is being initialised, so all four are over before the loop
  // looks at their outcomes. The space in the method and the line end in the path would each break
  // the HTTP request line.
  const struct {
    Outcome out;
    std::string error;
  } cases[] = {
      {badLevel->makeRequest("POST", "/events", {}, SmallBody(), {}), "gzip: invalid compression level: 42"},
      {client_->makeRequest("POST", "/events", {}, nan, {}), "json: unsupported value: NaN"},
      {client_->makeRequest("BAD METHOD", "/events", {}, {}, {}), "invalid method \"BAD METHOD\""},
      {client_->makeRequest("GET", "/a\nb", {}, {}, {}), "invalid character in URL"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.out.error);
    EXPECT_THAT(c.out.error->message, HasSubstr(c.error));
    EXPECT_FALSE(c.out.response);
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
  // The client with the bad level keeps its own counters, so it is checked apart from client_.
  EXPECT_EQ(badLevel->GetStats().requests, 0u);
}

}  // namespace
}  // namespace hm::api
