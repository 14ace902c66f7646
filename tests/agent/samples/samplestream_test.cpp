/*
 * Checks the sample stream decoder from end to end, on recorded fixture files and on streams built
 * byte by byte here. The DecodeAll helpers drive a Decoder over a byte source until it reports an
 * error, then hand back the samples read so far together with that error, so tests can compare
 * both. The Enc helpers produce encodings with chosen faults, such as wrong lengths, unknown type
 * ids and excessive nesting. Later tests cover how errors are classified, that they repeat, and
 * the configurable limits.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/samples/samplestream.h"

namespace hm::agent::samples {
namespace {

using api::QuerySample;

// Reads the whole file in binary, since the streams hold arbitrary bytes. A file that cannot be
// opened yields an empty string, and the check here reports it by name instead of leaving a
// puzzling decode result.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(HM_TEST_DATA) + "/samplestream/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// The samples read before the end, and the error that ended the reading. A clean end is an error
// too, with the message "EOF", so end is set on every return from DecodeAll.
struct Decoded {
  std::vector<QuerySample> samples;
  Error end;
};

// The loop leaves only when Next returns an error, so a decoder that kept yielding samples at the
// end of its input would hang the test.
Decoded DecodeAll(ByteSource& source, Limits limits = {}) {
  Decoder d(source, limits);
  Decoded out;
  for (;;) {
    auto s = d.Next();
    if (!s) {
      out.end = s.error();
      return out;
    }
    out.samples.push_back(std::move(*s));
  }
}

// The source reads from the caller's bytes during the call, so a temporary string passed as the
// argument lives long enough.
Decoded DecodeAll(std::string_view data, Limits limits = {}) {
  MemorySource source(data);
  return DecodeAll(source, limits);
}

// The records that tools/samplegen writes into samples.gob.
std::vector<QuerySample> WantSamples() {
  QuerySample full;
  full.Query = 0x1234567890abcdefULL;
  full.Database = "0";
  full.User = "alice";
  full.Origin = "10.0.0.7:51234";
  full.ApplicationName = "web";
  full.Host = 42;
  full.Ts = 1700000000;
  full.Latency = 0.0125;
  full.Text = "SELECT * FROM t WHERE id = 1 /* app=web */";
  full.Truncated = true;
  full.SampleError = "ERR wrong number of arguments";
  full.SampleWarnings = 3;
  full.Plan = api::JsonValue(R"({"op":"scan"})");
  full.FailedRules = std::vector<api::RuleResult>{{"r1", "full scan"}, {"r2", ""}};
  full.ExplainError = api::ExplainError{-5, "E5", "no plan"};
  full.ConnectionId = "c-17";
  // The explicit length of 2 keeps the leading zero byte; built from the literal alone, the string
  // would stop there and be empty.
  full.Internal = {{"k", std::string("\x00\xff", 2)}, {"z", ""}};

  QuerySample minimal;
  minimal.Query = 1;
  minimal.Text = "GET k";

  QuerySample extremes;
  extremes.Query = std::numeric_limits<uint64_t>::max();
  extremes.Host = std::numeric_limits<uint64_t>::max();
  extremes.Ts = std::numeric_limits<uint32_t>::max();
  extremes.Latency = -1e300;
  // Puts each byte value from 0 to 255 into the text once, so zero bytes and bytes that are not
  // valid UTF-8 must come through unchanged.
  for (int i = 0; i < 256; ++i) extremes.Text.push_back(static_cast<char>(i));
  extremes.SampleWarnings = std::numeric_limits<uint32_t>::max();
  extremes.ExplainError = api::ExplainError{std::numeric_limits<int64_t>::min(), "", ""};
  extremes.TextEmptyReason = "text-empty";

  // The third record has every field at its default, and it must still arrive as a sample of its
  // own.
  return {full, minimal, QuerySample{}, extremes};
}

TEST(SampleStream, DecodesTheEncodersRecords) {
  Decoded got = DecodeAll(Fixture("samples.gob"));
  EXPECT_EQ(got.samples, WantSamples());
  EXPECT_EQ(got.end.message, "EOF");
  EXPECT_EQ(got.end.cause, Cause::Eof);
}

// What the service receives for the fixtures' records: the batch writer
// gives the same bytes as the JsonValue form of the records.
TEST(SampleStream, FixtureBatchesEncodeAsTheirValueForm) {
  for (const char* name : {"samples.gob", "reordered.gob", "typical.gob"}) {
    Decoded got = DecodeAll(Fixture(name));
    ASSERT_FALSE(got.samples.empty()) << name;
    // The batch writer takes pointers, which stay valid because got.samples does not change while
    // the list is in use.
    std::vector<const QuerySample*> list;
    for (const auto& s : got.samples) list.push_back(&s);
    std::string direct;
    ASSERT_TRUE(api::AppendJson(direct, list).has_value()) << name;
    auto value = api::EncodeJson(api::ToJson(got.samples));
    ASSERT_TRUE(value.has_value()) << name;
    EXPECT_EQ(direct, *value) << name;
  }
}

// The records of reordered.gob. Its sender lists the fields in another
// order, uses narrower integers, adds fields the reader does not know (nested
// records, lists, maps, arrays, complex numbers, a recursive type, an
// interface holding a record whose type is defined in mid-value) and sends a
// plan that is not text.
std::vector<QuerySample> WantReordered() {
  QuerySample first;
  first.Text = "SET k v";
  first.Ts = 1700000001;
  first.Query = 99;
  first.ExplainError = api::ExplainError{-300, "X", "m"};
  first.Host = 7;
  first.FailedRules = std::vector<api::RuleResult>{{"a", "first"}, {"b", ""}};
  first.Origin = "[::1]:6000";
  first.Truncated = true;
  first.Latency = 1.25;
  first.SampleWarnings = 200;
  first.Internal = {{"trace", "t-1"}};
  first.User = "bob";
  QuerySample second;
  second.Query = 100;
  second.Plan = api::JsonValue("text plan");
  return {first, second};
}

TEST(SampleStream, MatchesFieldsByNameAndSkipsUnknownOnes) {
  Decoded got = DecodeAll(Fixture("reordered.gob"));
  // Whole records are compared, so a skipped field that threw off the reading position or spilled
  // into a known field would show up here.
  EXPECT_EQ(got.samples, WantReordered());
  EXPECT_EQ(got.end.message, "EOF");
}

// The stream arrives over a real socket in small, uneven pieces.
TEST(SampleStream, ReadsFromASocketInPieces) {
  const std::string data = Fixture("samples.gob");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread writer([&] {
    // Piece sizes run 1, 2, up to 7 and then start again at 1. The offset advances by the old step
    // before the new one is computed, and n cuts the last piece to what is left.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step % 7 + 1) {
      const size_t n = std::min(step, data.size() - off);
      ASSERT_EQ(write(fds[1], data.data() + off, n), static_cast<ssize_t>(n));
    }
    // Closing the writing end is what gives the reader its end of stream; without it DecodeAll
    // would wait for more bytes.
    close(fds[1]);
  });
  FdSource source(fds[0]);
  Decoded got = DecodeAll(source);
  // The thread uses data and fds by reference, so it must finish before the reading end is closed
  // and these locals go away.
  writer.join();
  close(fds[0]);
  EXPECT_EQ(got.samples, WantSamples());
  EXPECT_EQ(got.end.message, "EOF");
}

// Every cut of a valid stream gives a prefix of its samples and then a clean
// or an unexpected end, never another fault.
TEST(SampleStream, TruncatedStreams) {
  for (const auto& [name, want] : {std::pair{"samples.gob", WantSamples()}, {"reordered.gob", WantReordered()}}) {
    SCOPED_TRACE(name);
    const std::string data = Fixture(name);
    // Starts at 0, the empty stream, and stops one byte short of the whole, so each round really
    // loses something.
    for (size_t n = 0; n < data.size(); ++n) {
      Decoded got = DecodeAll(std::string_view(data).substr(0, n));
      ASSERT_LE(got.samples.size(), want.size());
      for (size_t i = 0; i < got.samples.size(); ++i) ASSERT_EQ(got.samples[i], want[i]) << "cut at " << n;
      // A cut just after a complete value, or before the first byte, reads as "EOF". A cut
      // anywhere else must read as truncated, both in the message and in the kind.
      if (got.end.message != "EOF") {
        ASSERT_EQ(got.end.message, "unexpected EOF") << "cut at " << n;
        ASSERT_EQ(ErrorKind(got.end), "unexpected EOF") << "cut at " << n;
      }
    }
  }
}

// --- hand-made streams ---------------------------------------------------

// Writes the stream's encoding, for streams the real encoder never makes.
struct Enc {
  std::string b;
  // Values below 128 take one byte. Larger ones take a byte holding 256 minus the byte count, then
  // the value with its highest byte first. For example 300000 is 0x0493E0, so n is 3 and the bytes
  // are FD 04 93 E0.
  Enc& U(uint64_t v) {
    if (v < 0x80) {
      b.push_back(static_cast<char>(v));
      return *this;
    }
    int n = 0;
    for (uint64_t t = v; t; t >>= 8) ++n;
    b.push_back(static_cast<char>(256 - n));
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // Puts the sign in the lowest bit: 65 becomes 130, and -65 becomes (64 << 1) | 1 = 129.
  // Complementing the unsigned form avoids the overflow that negating the smallest int64_t would
  // cause.
  Enc& I(int64_t v) { return U(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1); }
  Enc& S(std::string_view s) {
    U(s.size());
    b.append(s);
    return *this;
  }
  // Appends bytes without a length, for parts already encoded and for bodies that do not match the
  // length claimed before them.
  Enc& Raw(std::string_view s) {
    b.append(s);
    return *this;
  }
};

// The length prefix counts the body alone, not itself.
std::string Message(const Enc& body) { return Enc().U(body.b.size()).b + body.b; }

// A record type definition: wireType{StructT: {Common: {Name, Id}, Field: [...]}}.
std::string RecordDef(int64_t id, std::string_view name,
                      const std::vector<std::pair<std::string, int64_t>>& fields) {
  Enc e;
  // A negative id marks a definition. Field numbers are sent as steps from the previous one,
  // starting at -1, so 3 selects number 2 and 1 selects number 0; a 0 ends a record. Among the ids
  // used as field types, 2 is signed, 3 unsigned and 8 an interface.
  e.I(-id).U(3).U(1).U(1).S(name).U(1).I(id).U(0).U(1).U(fields.size());
  for (const auto& [fname, fid] : fields) e.U(1).S(fname).U(1).I(fid).U(0);
  e.U(0).U(0);
  return Message(e);
}

std::string ListDef(int64_t id, int64_t elem) {
  Enc e;
  // The same layout as RecordDef, but the first step is 2, which selects the list form. Passing id
  // as elem makes the type contain itself.
  e.I(-id).U(2).U(1).U(1).S("list").U(1).I(id).U(0).U(1).I(elem).U(0).U(0);
  return Message(e);
}

// A value message of type id whose first field (number 0) holds what field0
// wrote.
std::string Value(int64_t id, const Enc& field0) {
  Enc e;
  e.I(id).U(1).Raw(field0.b).U(0);
  return Message(e);
}

TEST(SampleStream, BadInput) {
  const std::string query_def = RecordDef(65, "S", {{"Query", 3}});
  const std::string rec_def = RecordDef(65, "R", {{"Next", 65}, {"Query", 3}});
  std::string deep = rec_def;
  {
    // 40 records inside each other, deeper than the limit.
    Enc e;
    e.I(65);
    // Each 1 steps into the Next field of a further record. The 41 zeros then close the 40 inner
    // records and the outer one, so depth is the sole fault.
    for (int i = 0; i < 40; ++i) e.U(1);
    for (int i = 0; i < 41; ++i) e.U(0);
    deep += Message(e);
  }
  // A list type whose elements are lists of the same type, sent 40 deep in
  // a field the reader does not know and skips.
  std::string deep_list = RecordDef(65, "S", {{"Junk", 66}, {"Query", 3}}) + ListDef(66, 66);
  {
    Enc e;
    e.I(65).U(1);
    // Each 1 is a list holding one element. The first 0 after the loop is an empty innermost list
    // and the second ends the record. Query is defined as well because a record with no known
    // field is refused for that reason instead.
    for (int i = 0; i < 40; ++i) e.U(1);
    deep_list += Message(e.U(0).U(0));
  }
  // The reader does not know field X, but it needs the type even to skip the value, so the
  // undefined id 99 is an error.
  const std::string unknown_field_type = RecordDef(65, "S", {{"X", 99}, {"Query", 3}}) + Value(65, Enc().U(1));
  // The wanted texts follow from the bytes. F7 claims 256 - 247 = 9 length bytes. A first step of
  // 2 selects field number 1, past a record with one field. The text claiming 1000 bytes has 3
  // left: "ab" and the closing 0. The huge count has just the closing 0 left.
  const struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"definitions without a value", query_def, "unexpected EOF"},
      {"length claiming gigabytes", Enc().U(uint64_t{3} << 30).Raw("xx").b,
       "message of 3221225472 bytes exceeds the limit of 1048576"},
      {"nine-byte length", "\xf7\x01\x02", "message length of 9 bytes"},
      {"empty message", std::string(1, '\0'), "empty message"},
      {"value of an unknown type", Message(Enc().I(70).U(0)), "unknown type id 70"},
      {"value of a built-in type", Message(Enc().I(6).U(0).S("x")), "value of type id 6 is not a record"},
      {"reserved type id", RecordDef(20, "S", {}), "type id 20 is reserved"},
      {"type defined twice", query_def + query_def, "type id 65 defined twice"},
      {"field of an unknown type", unknown_field_type, "unknown type id 99"},
      {"field number past the record", query_def + Message(Enc().I(65).U(2).U(1).U(0)),
       "field number out of range"},
      {"nesting too deep", deep, "values nested deeper than 32"},
      {"recursive list type", deep_list, "values nested deeper than 32"},
      {"count claiming more than the message",
       RecordDef(65, "S", {{"Query", 3}, {"L", 66}}) + ListDef(66, 3) +
           Message(Enc().I(65).U(2).U(~uint64_t{0}).U(0)),
       "count 18446744073709551615 exceeds the 1 bytes left in the message"},
      {"text longer than the message", RecordDef(65, "S", {{"User", 6}}) + Value(65, Enc().U(1000).Raw("ab")),
       "length 1000 exceeds the 3 bytes left in the message"},
      {"32-bit field out of range", RecordDef(65, "S", {{"Ts", 3}}) + Value(65, Enc().U(uint64_t{1} << 32)),
       "field Ts: 4294967296 out of range"},
      {"field of another kind", RecordDef(65, "S", {{"Text", 2}}) + Value(65, Enc().I(1)),
       "field Text of S: type id 2 does not fit"},
      {"unsigned field sent signed", RecordDef(65, "S", {{"Query", 2}}) + Value(65, Enc().I(1)),
       "field Query of S: type id 2 does not fit"},
      {"record sharing no field", RecordDef(65, "Other", {{"A", 3}}) + Value(65, Enc().U(1)),
       "record type Other has none of the fields the reader knows"},
      {"trailing bytes", query_def + Message(Enc().I(65).U(0).U(7)), "extra data after a sample"},
      {"interface of an unknown type", RecordDef(65, "S", {{"Plan", 8}}) + Value(65, Enc().S("t").I(77).U(1).U(0)),
       "unknown type id 77"},
  };
  for (const auto& c : cases) {
    Decoded got = DecodeAll(c.data);
    // A sample is withheld when its message is faulty, even if the record itself was complete, as
    // in the case of trailing bytes.
    EXPECT_TRUE(got.samples.empty()) << c.name;
    EXPECT_EQ(got.end.message, c.want) << c.name;
  }
}

// The kind that read warnings are grouped by follows the error's cause,
// whatever its text says.
TEST(SampleStream, ErrorKindsFollowTheCause) {
  // Cut where a value goes on in the next message, after an inline type
  // definition.
  const std::string cut =
      RecordDef(65, "S", {{"Plan", 8}}) +
      Message(Enc().I(65).U(1).S("t").I(-66).U(2).U(1).U(1).S("list").U(1).I(66).U(0).U(1).I(3).U(0).U(0));
  // The input stops on a message boundary, but the sample is unfinished, so the end counts as
  // truncated and not as clean.
  Error end = DecodeAll(cut).end;
  EXPECT_EQ(end.message, "unexpected EOF");
  EXPECT_EQ(ErrorKind(end), "unexpected EOF");
  FdSource closed(-1);
  end = DecodeAll(closed).end;
  // The rest of the message comes from the system's read error, so the check covers just the
  // prefix.
  EXPECT_EQ(end.message.rfind("read: ", 0), 0u) << end.message;
  EXPECT_EQ(ErrorKind(end), end.message);

  EXPECT_EQ(ErrorKind(Error("gone", "error", Cause::Eof)), "EOF");
  EXPECT_EQ(ErrorKind(Error("cut short", "error", Cause::Truncated)), "unexpected EOF");
  EXPECT_EQ(ErrorKind(Error("no route", "error", Cause::Io)), "no route");
  // An error built without a cause is classed as malformed, even when its text looks like an end
  // of stream or a read failure.
  EXPECT_EQ(ErrorKind(Error("unexpected EOF")), "malformed stream");
  EXPECT_EQ(ErrorKind(Error("read: as the peer wrote it")), "malformed stream");
}

TEST(SampleStream, ErrorsRepeatAfterTheFirst) {
  // A valid stream follows the bad message, so a decoder that resumed after its error would return
  // a sample on the second call.
  const std::string data = Message(Enc().I(70).U(0)) + Fixture("samples.gob");
  MemorySource source(data);
  Decoder d(source);
  EXPECT_EQ(d.Next().error().message, "unknown type id 70");
  EXPECT_EQ(d.Next().error().message, "unknown type id 70");
}

TEST(SampleStream, MessagesLargerThanTheReadBuffer) {
  const std::string text(300000, 'q');
  const std::string data = RecordDef(65, "S", {{"Text", 5}}) + Value(65, Enc().S(text));
  Decoded got = DecodeAll(data);
  ASSERT_EQ(got.samples.size(), 1u);
  EXPECT_EQ(got.samples[0].Text, text);
  EXPECT_EQ(got.end.message, "EOF");

  // The value message is 2 bytes of type id, 1 of field step, 4 of text length, 300000 of text and
  // 1 closing 0, which makes 300008. The definition before it is far below the limit and passes.
  got = DecodeAll(data, Limits{.max_message = 200000});
  EXPECT_EQ(got.end.message, "message of 300008 bytes exceeds the limit of 200000");
}

TEST(SampleStream, LimitsOnTypesAndElements) {
  std::string many;
  // Ids 65 to 69 make five definitions, one more than the limit, and the fifth fails before the
  // missing value matters.
  for (int64_t id = 65; id < 70; ++id) many += ListDef(id, 3);
  EXPECT_EQ(DecodeAll(many, Limits{.max_types = 4}).end.message, "more than 4 type definitions");

  // The list holds three records that send no fields. Types 66 and 67 are named before their
  // definitions arrive, which the stream allows as long as they come before the value.
  const std::string rules = RecordDef(65, "S", {{"FailedRules", 66}}) + ListDef(66, 67) +
                            RecordDef(67, "R", {{"Id", 6}}) + Value(65, Enc().U(3).U(0).U(0).U(0));
  EXPECT_EQ(DecodeAll(rules, Limits{.max_elements = 2}).end.message, "3 elements exceed the limit of 2");
  Decoded got = DecodeAll(rules);
  ASSERT_EQ(got.samples.size(), 1u);
  EXPECT_EQ(got.samples[0].FailedRules, (std::vector<api::RuleResult>(3)));
}

}  // namespace
}  // namespace hm::agent::samples
