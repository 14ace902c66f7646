// The service's JSON encoding. Records are built as ordered_json values (so
// members keep the order the record lists them in) and written by Encode,
// which follows the service's rules: "<", ">" and "&" inside strings as
// \u003c, \u003e and \u0026, floats in their shortest form (1, not 1.0),
// byte arrays as standard base64 strings, raw JSON values validated and
// written compacted. Maps are written in the order their members were added:
// build them from sorted containers (JsonStringMap does).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace hm::api {

using JsonValue = nlohmann::ordered_json;

// A byte array: written as a base64 string.
JsonValue JsonBytes(std::string_view data);
// An already encoded JSON value (a plan, a list of objects): checked to be
// valid JSON and written compacted when the record is encoded.
JsonValue JsonRaw(std::string_view text);
// A map from text to text, keys in sorted order.
JsonValue JsonStringMap(const std::map<std::string, std::string>& m);

// The JSON text of v. Fails on values JSON cannot carry (NaN, infinities)
// and on raw values that are not valid JSON.
Result<std::string> EncodeJson(const JsonValue& v);

// Standard base64 with "=" padding.
std::string Base64(std::string_view data);

// JSON text that one of the writers below has already produced, sent as the
// value it encodes would be (for records written straight into one buffer,
// without a JsonValue per record).
struct EncodedJson {
  std::string text;
};

// Writers that append to out exactly what EncodeJson writes for the
// corresponding value: a string, a byte array (base64 in quotes), a float,
// and any value.
void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonBytes(std::string& out, std::string_view data);
Status AppendJsonFloat(std::string& out, double v);
Status AppendJson(std::string& out, const JsonValue& v);

}  // namespace hm::api
