// The service's JSON writers, fed with fuzzed texts: every text a writer
// produces must parse as JSON and give back the same strings (texts that
// are not valid UTF-8 only have to parse), byte arrays their bytes, floats
// their value; the streaming writers must write exactly what EncodeJson
// writes for the same value, and an event must come back the same through
// its fault-file form. Any broken property aborts.
//
// Input: NUL-separated parts. Part 0 holds option bytes (they fill numbers
// and flags of the records), part 1 a float in decimal ("inf" and "nan"
// too); every further part is a text, and the texts fill the records'
// fields in turn.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/faults/faultfile.h"
#include "api/json.h"
#include "api/records.h"
#include "fuzz_support.h"

namespace {

using namespace hm;
using fuzz::Broken;
using nlohmann::json;

// Callers use the result unchecked: Broken never returns, so text that is not JSON ends the run
// here, with the writer's name in the message.
json Parse(std::string_view text, std::string_view what) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    Broken("{} wrote {:?}, which is not JSON: {}", what, text, e.what());
  }
}

// A strict decoder that does not go through the service's own base64 code. Each character adds six
// bits to acc, and a byte leaves as soon as eight are waiting: for "TWE=", T and W make 12 bits,
// which give 'M' and leave 4; E makes 10, which give 'a' and leave 2, dropped at the padding.
std::string Unbase64(std::string_view s) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) Broken("base64 {:?} is not in blocks of four", s);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=') {
      // Padding may fill only the last one or two places, and a '=' in the second-last place needs
      // another after it: "TQ==" passes, "TQ=A" aborts.
      if (i + 2 < s.size() || (i + 1 < s.size() && s[i + 1] != '=')) Broken("base64 {:?} pads early", s);
      break;
    }
    size_t v = kAlphabet.find(s[i]);
    if (v == std::string_view::npos) Broken("base64 {:?} holds {:?}", s, s[i]);
    // acc is never cleared: old bits shift out at the top of the unsigned value, and the mask
    // below keeps just the eight wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Cycles through the texts of the input.
class Texts {
 public:
  // Keeps a reference, so the parts must outlive this object.
  explicit Texts(const fuzz::Parts& parts) : parts_(parts) {}
  std::string Next() {
    // Parts 0 and 1 are not texts. Without this return, two parts would also make the modulo below
    // divide by zero.
    if (parts_.size() < 3) return "";
    // With five parts, successive calls give parts 2, 3, 4, then 2 again.
    return std::string(parts_[2 + next_++ % (parts_.size() - 2)]);
  }

 private:
  const fuzz::Parts& parts_;
  size_t next_ = 0;
};

// Checks the string writer and the byte writer on one text, each against its decoded output and
// against EncodeJson.
void Strings(std::string_view s) {
  std::string out;
  api::AppendJsonString(out, s);
  json j = Parse(out, "AppendJsonString");
  if (!j.is_string()) Broken("AppendJsonString wrote {:?}, not a string", out);
  if (fuzz::ValidUtf8(s) && j.get<std::string>() != s) Broken("AppendJsonString of {:?} reads back otherwise", s);
  // Searched in the raw output, since a parser gives the same string whether these characters were
  // escaped or not.
  if (out.find_first_of("<>&") != std::string::npos)
    Broken("AppendJsonString left an HTML character in {:?}", out);
  auto whole = api::EncodeJson(api::JsonValue(std::string(s)));
  if (!whole || *whole != out) Broken("AppendJsonString and EncodeJson differ on {:?}", s);

  std::string bytes;
  api::AppendJsonBytes(bytes, s);
  json b = Parse(bytes, "AppendJsonBytes");
  // Needs no UTF-8 condition: base64 carries any bytes unchanged.
  if (!b.is_string() || Unbase64(b.get<std::string>()) != s) Broken("AppendJsonBytes of {:?} gave {}", s, bytes);
  if (bytes != "\"" + api::Base64(s) + "\"") Broken("AppendJsonBytes and Base64 differ on {:?}", s);
  auto encoded = api::EncodeJson(api::JsonBytes(s));
  if (!encoded || *encoded != bytes) Broken("AppendJsonBytes and EncodeJson differ on {:?}", s);
}

void Float(double v) {
  std::string out;
  auto st = api::AppendJsonFloat(out, v);
  if (!std::isfinite(v)) {
    // JSON has no form for infinity or NaN, so both writers must return an error.
    if (st) Broken("AppendJsonFloat wrote {:?} for {}", out, v);
    if (api::EncodeJson(api::JsonValue(v))) Broken("EncodeJson wrote {}", v);
    return;
  }
  if (!st) Broken("AppendJsonFloat refused {}: {}", v, st.error().message);
  json j = Parse(out, "AppendJsonFloat");
  // Exact equality, so the writer must put out enough digits to restore the same double. A whole
  // value written without a fraction still counts as a number.
  if (!j.is_number() || j.get<double>() != v) Broken("AppendJsonFloat wrote {:?} for {}", out, v);
  auto whole = api::EncodeJson(api::JsonValue(v));
  if (!whole || *whole != out) Broken("AppendJsonFloat and EncodeJson differ on {}", v);
}

// A raw value is written when it is JSON, as the same value.
void Raw(std::string_view text) {
  // With exceptions off, a failed parse gives a discarded value, and that decides whether
  // EncodeJson has to accept or refuse the text.
  json want = json::parse(text, nullptr, false);
  auto out = api::EncodeJson(api::JsonRaw(text));
  if (want.is_discarded()) {
    if (out) Broken("raw {:?} is not JSON but was written as {:?}", text, *out);
    return;
  }
  if (!out) Broken("raw {:?} is JSON but was refused: {}", text, out.error().message);
  if (Parse(*out, "JsonRaw") != want) Broken("raw {:?} written as {:?}, another value", text, *out);
  // Tabs and line breaks can be searched for in the whole text, because valid JSON holds them
  // inside strings only as escapes. Blanks are legal there and need the scan below.
  if (out->find_first_of("<>&\t\r\n") != std::string::npos) Broken("raw {:?} written as {:?}", text, *out);
  // Blanks may stay only inside strings.
  bool in_string = false;
  for (size_t i = 0; i < out->size(); ++i) {
    const char c = (*out)[i];
    if (in_string && c == '\\') {
      // Skips the escaped character, so that the \" in "a\" b" does not end the string and the
      // blank after it is allowed.
      ++i;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (c == ' ' && !in_string) {
      Broken("raw {:?} written with a blank: {:?}", text, *out);
    }
  }
}

void Map(Texts& texts, size_t n) {
  std::map<std::string, std::string> m;
  bool valid = true;
  for (size_t i = 0; i < n; ++i) {
    std::string k = texts.Next(), v = texts.Next();
    // Must come before the moves below, which leave k and v unspecified.
    valid = valid && fuzz::ValidUtf8(k) && fuzz::ValidUtf8(v);
    // A repeated key keeps its first value. With two texts and n = 3, every key is the first text,
    // so the map ends with one entry; the output is compared with m, not with the pairs drawn.
    m.emplace(std::move(k), std::move(v));
  }
  auto out = api::EncodeJson(api::JsonStringMap(m));
  if (!out) Broken("string map refused: {}", out.error().message);
  json j = Parse(*out, "JsonStringMap");
  if (!j.is_object()) Broken("string map written as {:?}", *out);
  if (valid && j.get<std::map<std::string, std::string>>() != m)
    Broken("string map {:?} reads back otherwise", *out);
}

// Fills an event from the shared texts and option bytes, then takes it through EncodeFaultFile and
// back. The order of the draws fixes which input part lands in which field, so changing it changes
// what saved inputs mean.
void Event(Texts& texts, fuzz::Bytes& opt, double v) {
  api::Event e;
  e.Start = opt.Byte() * 1000003ull;
  e.UUID = texts.Next();
  // Sets high and low bits together: bytes 1 and 1 give 2^56 + 1, which a double cannot hold, so a
  // detour through floating point would show.
  e.Host = uint64_t{opt.Byte()} << 56 | opt.Byte();
  e.Type = texts.Next();
  e.Category = texts.Next();
  e.Group = texts.Next();
  e.Metric = texts.Next();
  e.Duration = v;
  e.Level = texts.Next();
  e.Score = -v / 3;
  // Lands at the top of the unsigned range, past what a signed 64-bit integer holds: byte 0 gives
  // 2^64 - 1.
  e.Digest = ~uint64_t{opt.Byte()};
  e.Message = texts.Next();
  e.Meta = texts.Next();
  e.Action = texts.Next();
  e.Alert = opt.Byte();
  const uint8_t flags = opt.Byte();
  e.Internal = flags & 1;
  e.Resolved = flags & 2;
  (void)agent::faults::EventDebugForm(e);

  auto file = agent::faults::EncodeFaultFile(e);
  // Score is derived from v, so it is infinite or NaN exactly when Duration is; one test covers
  // both fields.
  if (!std::isfinite(v)) {
    if (file) Broken("an event with duration {} was written: {:?}", v, *file);
    return;
  }
  if (!file) Broken("event refused: {}", file.error().message);
  if (!file->ends_with("\n")) Broken("fault file {:?} does not end its line", *file);
  Parse(*file, "EncodeFaultFile");
  auto back = agent::faults::DecodeFaultEvent(*file);
  if (!back) Broken("fault file {:?} does not read back: {}", *file, back.error().message);
  bool valid = true;
  for (const std::string* s :
       {&e.UUID, &e.Type, &e.Category, &e.Group, &e.Metric, &e.Level, &e.Message, &e.Meta, &e.Action}) {
    valid = valid && fuzz::ValidUtf8(*s);
  }
  // Bytes that are not UTF-8 cannot pass through a JSON string unchanged, so such an event only
  // has to be written and read back without an error.
  if (valid && *back != e) Broken("fault file {:?} reads back as another event", *file);
}

// Builds one to three samples whose flag bits choose the optional fields, then compares the
// streaming writer with the one that builds the whole value first.
void Samples(Texts& texts, fuzz::Bytes& opt, double v) {
  std::vector<api::QuerySample> samples(1 + opt.Byte() % 3);
  for (api::QuerySample& q : samples) {
    const uint8_t flags = opt.Byte();
    q.Query = uint64_t{opt.Byte()} * 0x9E3779B97F4A7C15ull;
    q.Database = texts.Next();
    q.User = texts.Next();
    q.Origin = texts.Next();
    q.ApplicationName = texts.Next();
    q.Host = opt.Byte();
    q.Ts = opt.Byte();
    // A non-finite v can get in here, which gives both writers a value to refuse.
    q.Latency = flags & 1 ? v : opt.Byte() / 7.0;
    q.Text = texts.Next();
    q.Truncated = flags & 2;
    if (flags & 4) q.SampleError = texts.Next();
    q.SampleWarnings = flags & 8 ? opt.Byte() : 0;
    if (flags & 16) {
      // A plan parsed by the agent, or raw text that must be JSON.
      std::string plan = texts.Next();
      api::JsonValue parsed = api::JsonValue::parse(plan, nullptr, false);
      // Text that does not parse stays raw, so the writers meet a plan that is not JSON; bit 7
      // also sends valid text down the raw path.
      q.Plan = parsed.is_discarded() || flags & 128 ? api::JsonRaw(plan) : parsed;
    }
    if (flags & 32) {
      // Sets the list even when no rule follows, so that an empty list is tried as well as an
      // absent one.
      q.FailedRules.emplace();
      for (int i = opt.Byte() % 3; i > 0; --i) q.FailedRules->push_back({texts.Next(), texts.Next()});
    }
    if (flags & 64)
      q.ExplainError = api::ExplainError{static_cast<int8_t>(opt.Byte()), texts.Next(), texts.Next()};
    q.ConnectionId = texts.Next();
    q.TextEmptyReason = texts.Next();
  }
  std::vector<const api::QuerySample*> list;
  // The pointers refer into samples, which must not grow or shrink from here on.
  for (const api::QuerySample& q : samples) list.push_back(&q);
  std::string streamed;
  auto st = api::AppendJson(streamed, list);
  auto whole = api::EncodeJson(api::ToJson(samples));
  // Refusing is allowed, for instance for an infinite latency, but both writers must make the same
  // choice.
  if (st.has_value() != whole.has_value()) {
    Broken("the sample writers disagree: streamed {}, whole {}", st ? "ok" : st.error().message,
           whole ? "ok" : whole.error().message);
  }
  if (!st) return;
  if (streamed != *whole) Broken("the sample writers differ:\n  streamed {:?}\n  whole    {:?}", streamed, *whole);
  json j = Parse(streamed, "AppendJson(samples)");
  for (size_t i = 0; i < samples.size(); ++i) {
    // The text is written as base64, so it must come back whole for any bytes; user is a plain
    // JSON string and is compared only when it is valid UTF-8.
    if (Unbase64(j.at(i).at("text").get<std::string>()) != samples[i].Text) Broken("sample {} text lost", i);
    if (fuzz::ValidUtf8(samples[i].User) && j.at(i).at("user") != samples[i].User)
      Broken("sample {} user lost", i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hm::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = hm::fuzz::AsText(data, size);
  hm::fuzz::Parts parts(input);
  hm::fuzz::Bytes opt(parts[0]);
  // strtod needs a terminated string, which a view does not promise. A part that does not start
  // with a number gives 0.
  const std::string number(parts[1].substr(0, 64));
  const double v = std::strtod(number.c_str(), nullptr);

  // The whole input still holds its NUL bytes, which the separate parts can never contain.
  Strings(input);
  for (size_t i = 2; i < parts.size(); ++i) Strings(parts[i]);
  Float(v);
  Raw(parts[2]);
  Texts texts(parts);
  // Map, Event and Samples draw on the same texts and opt, each going on where the one before
  // stopped. Once the option bytes run out they read as 0.
  Map(texts, opt.Byte() % 4);
  Event(texts, opt, v);
  Samples(texts, opt, v);
  return 0;
}
