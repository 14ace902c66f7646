#include "api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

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
  EXPECT_EQ(Encode(ToJson(e)),
            R"({"start":1,"uuid":"","host":2,"type":"","group":"","metric":"","duration":0,)"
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
      {ToJson(feature),
       R"({"name":"ipc","description":"d","state":"ok","severity":"info","extra":"x","ts":9})"},
      {ToJson(withAttributes),
       R"({"name":"ipc","description":"d","state":"ok","severity":"info","extra":"x",)"
       R"("attributes":{"a":"1","b":"2"},"ts":9})"},
      {ToJson(plain),
       R"({"id":0,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,"suppressed":0,)"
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
  auto out = EncodeJson(ToJson(std::vector<Assert>{a}));
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message, HasSubstr("invalid raw JSON value"));
}

}  // namespace
}  // namespace hm::api
