#include "api/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "api/records.h"

namespace hm::api {
namespace {

using ::testing::HasSubstr;

nlohmann::json Vectors() {
  // HM_TEST_DATA must be a string literal, since it is joined to the file name at compile time. A
  // file that cannot be opened makes parse throw.
  std::ifstream in(HM_TEST_DATA "/textforms.json");
  return nlohmann::json::parse(in);
}

std::string Encode(const JsonValue& v) {
  auto out = EncodeJson(v);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out.value_or("");
}

// A map whose values are an absent list, a float, an absent map, a byte
// array and the largest u64: keys come out sorted whatever the insertion
// order, absent values as null, bytes as base64, 1.0 as 1.
TEST(JsonTest, MapSortedNullsBytesMatchesVector) {
  std::map<std::string, JsonValue> m;
  const std::optional<std::vector<std::string>> noList;
  const std::optional<StringMap> noMap;
  m["e"] = std::numeric_limits<uint64_t>::max();
  m["c"] = noMap ? JsonStringMap(*noMap) : JsonValue(nullptr);
  m["a"] = noList ? JsonValue(*noList) : JsonValue(nullptr);
  m["d"] = JsonBytes("hi");
  m["b"] = 1.0;
  EXPECT_EQ(Encode(JsonValue(m)), Vectors()["json_map_sorted_nulls_bytes"].get<std::string>());
}

TEST(JsonTest, StringsEscapeHtmlCharactersAndRecordsKeepMemberOrder) {
  JsonValue v = JsonValue::object();
  v["z"] = "<a href=\"x\">&</a>";
  v["a"] = JsonValue::array({1, -2, 0.5, 1e21, true, nullptr});
  EXPECT_EQ(Encode(v), R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":[1,-2,0.5,1e+21,true,null]})");
}

TEST(JsonTest, NonFiniteFloatsAreEncodingErrors) {
  for (double d :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    JsonValue v = JsonValue::object();
    v["score"] = d;
    auto out = EncodeJson(v);
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().message, HasSubstr("json: unsupported value: "));
  }
}

TEST(JsonTest, BytesAsPaddedBase64) {
  // The lengths cover each padding case: 1 byte gives "==", 2 and 5 give "=", 6 give none. The
  // high bytes reach '+' and '/'.
  const struct {
    std::string in, b64;
  } cases[] = {
      {"", ""}, {"G", "Rw=="}, {"GE", "R0U="}, {"GET k", "R0VUIGs="}, {"\xfa\xfb\xfc\xfd\xfe\xff", "+vv8/f7/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.in), c.b64);
    EXPECT_EQ(Encode(JsonBytes(c.in)), "\"" + c.b64 + "\"");
  }
}

TEST(JsonTest, RawValuesAreCompactedOrRejected) {
  JsonValue v = JsonValue::array();
  v.push_back(JsonRaw(" { \"k\" : [ 1.0 , \"a b<&>\\\" \" ] ,\n\t\"e\\u0041\":{} } "));
  EXPECT_EQ(Encode(v), R"([{"k":[1.0,"a b\u003c\u0026\u003e\" "],"e\u0041":{}}])");

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nope", "1 2"}) {
    auto out = EncodeJson(JsonRaw(bad));
    ASSERT_FALSE(out.has_value()) << bad;
    EXPECT_THAT(out.error().message, HasSubstr("json: invalid raw JSON value")) << bad;
  }
}

}  // namespace
}  // namespace hm::api
