#include "api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace hm::api {
namespace {

using ::testing::HasSubstr;

std::string Encode(const JsonValue& v) {
  auto out = EncodeJson(v);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out.value_or("");
}

TEST(RecordsTest, EventOmitsEmptyOptionalMembersAndWritesDigestAsString) {
  Event e;
  e.Start = 1;
  e.Host = 2;
  e.Digest = 18446744073709551615u;
  EXPECT_EQ(Encode(ToJson(e)), R"({"start":1,"uuid":"","host":2,"type":"","group":"","metric":"","duration":0,)"
                               R"("level":"","score":0,"digest":"18446744073709551615","message":"","meta":""})");

  e.Category = "cpu";
  e.Action = "act";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  e.Duration = 2.5;
  e.Score = 1e-7;
  EXPECT_EQ(Encode(ToJson(e)),
            R"({"start":1,"uuid":"","host":2,"type":"","category":"cpu","group":"","metric":"",)"
            R"("duration":2.5,"level":"","score":1e-7,"digest":"18446744073709551615",)"
            R"("message":"","meta":"","action":"act","alert":3,"internal":true,"resolved":true})");
}

TEST(RecordsTest, OmittedAndNullMembers) {
  AgentFeature feature{"ipc", "d", "ok", "info", "x", {}, 9};
  AgentFeature withAttributes = feature;
  withAttributes.Attributes = {{"b", "2"}, {"a", "1"}};

  Assert plain;
  plain.Condition = "agent.db.connection";
  Assert withObjects = plain;
  withObjects.ObjectsID = 5;
  withObjects.Objects = "[ {\"b\":1, \"a\":2} ]";

  ConfigElem absent;
  ConfigElem present{"", "env", true};

  TagsPayload noTags;
  TagsPayload tags{std::vector<Tag>{{"k", "v"}}, std::vector<std::string>{}};

  const struct {
    JsonValue json;
    std::string bytes;
  } cases[] = {
      {ToJson(feature), R"({"name":"ipc","description":"d","state":"ok","severity":"info","extra":"x","ts":9})"},
      {ToJson(withAttributes), R"({"name":"ipc","description":"d","state":"ok","severity":"info","extra":"x",)"
                               R"("attributes":{"a":"1","b":"2"},"ts":9})"},
      {ToJson(plain), R"({"id":0,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,"suppressed":0,)"
                      R"("userSuppressed":0,"condition":"agent.db.connection","message":"","severity":""})"},
      {ToJson(withObjects),
       R"({"id":0,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,"suppressed":0,)"
       R"("userSuppressed":0,"condition":"agent.db.connection","message":"","severity":"",)"
       R"("objectsID":5,"objects":[{"b":1,"a":2}]})"},
      {ToJson(absent), R"({"value":null})"},
      {ToJson(present), R"({"value":"","source":"env","sensitive":true})"},
      {ToJson(noTags), R"({"additions":null,"removals":null})"},
      {ToJson(tags), R"({"additions":[{"key":"k","value":"v"}],"removals":[]})"},
      {ToJson(AgentStatus{}), R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})"},
      {ToJson(ConfigData{}), R"({"Elems":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.json), c.bytes);
}

TEST(RecordsTest, InvalidAssertObjectsFailTheEncoding) {
  Assert a;
  a.Objects = "{not json";
  // ToJson itself reports nothing. The bad text is found when the tree is encoded, and one bad
  // element fails the whole list.
  auto out = EncodeJson(ToJson(std::vector<Assert>{a}));
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message, HasSubstr("invalid raw JSON value"));
}

// The batch writer gives the same text as the JsonValue form of each
// sample, for every member, escape and omission rule.
std::string Direct(const std::vector<QuerySample>& samples) {
  std::vector<const QuerySample*> list;
  for (const auto& s : samples) list.push_back(&s);
  // The text already in out must survive, as AppendJson adds to the end. The 6 characters of
  // "prefix" are cut off before comparing.
  std::string out = "prefix";
  auto st = AppendJson(out, list);
  EXPECT_TRUE(st.has_value()) << st.error().message;
  return out.substr(6);
}

TEST(RecordsTest, SampleBatchWriterMatchesTheValueEncoder) {
  QuerySample full;
  full.Query = 18446744073709551615u;
  full.Database = "d\"b\\";
  full.User = "caf\xc3\xa9 \xff <&> \x7f";
  full.Origin = "line\nbreak\ttab\x01";
  full.ApplicationName = "sep\xe2\x80\xa8";
  full.Host = 7;
  full.Ts = 4294967295u;
  full.Latency = 1e-7;
  full.Text = std::string("\x00\xff bytes", 8);
  full.Truncated = true;
  full.SampleError = "e<1>";
  full.SampleWarnings = 2;
  JsonValue plan = JsonValue::object();
  plan["op<"] = "scan";
  plan["cost"] = 2.5;
  plan["rows"] = JsonValue::array({1, -2, nullptr, true});
  plan["raw"] = JsonRaw("{ \"a\" : [1, 2] }");
  full.Plan = plan;
  full.FailedRules = std::vector<RuleResult>{{"r1", ""}, {"r2", "a<b"}};
  full.ExplainError = ExplainError{-9, "E", "m&"};
  full.ConnectionId = "c1";
  full.Internal = {{"never", "sent"}};
  full.TextEmptyReason = "text-empty";

  QuerySample textPlan;
  textPlan.Plan = JsonValue("a plan");
  textPlan.Latency = 123456789.125;
  QuerySample emptyRules;
  emptyRules.FailedRules.emplace();

  const std::vector<std::vector<QuerySample>> batches = {{},
                                                         {QuerySample{}},
                                                         {full},
                                                         {textPlan, full, emptyRules, QuerySample{}}};
  for (const auto& batch : batches) EXPECT_EQ(Direct(batch), Encode(ToJson(batch)));
}

TEST(RecordsTest, SampleBatchWriterFailsWhereTheValueEncoderFails) {
  QuerySample nan;
  nan.Latency = std::numeric_limits<double>::quiet_NaN();
  QuerySample badPlan;
  badPlan.Plan = JsonRaw("{not json");
  for (const QuerySample& s : {nan, badPlan}) {
    // The writer takes a span of pointers, so a single sample is passed as a span of length 1 over
    // this local pointer.
    const QuerySample* one = &s;
    std::string out;
    auto st = AppendJson(out, std::span<const QuerySample* const>(&one, 1));
    auto old = EncodeJson(ToJson(std::vector<QuerySample>{s}));
    ASSERT_FALSE(st.has_value());
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(st.error().message, old.error().message);
  }
}

}  // namespace
}  // namespace hm::api
