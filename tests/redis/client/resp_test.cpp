// The reply reader on byte streams fed in pieces, and the command encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis/client/resp.h"

namespace hm::redis::client {
namespace {

using ::testing::HasSubstr;
using Type = Reply::Type;
using namespace std::string_literals;

Reply Str(Type type, std::string s) { return Reply{type, 0, std::move(s), {}}; }
Reply Int(long long v) { return Reply{Type::Integer, v, "", {}}; }
Reply Nil() { return Reply{}; }
Reply Arr(std::vector<Reply> elements) { return Reply{Type::Array, 0, "", std::move(elements)}; }

// Feeds wire one byte at a time, so that every reply is built across many
// calls, and collects every reply. reuse: every reply is read into the same
// Reply, which still holds the one before.
Result<std::vector<Reply>> ReadAll(std::string_view wire, size_t limit = 1 << 20,
                                   size_t elements = kDefaultMaxReplyElements, bool reuse = false) {
  ReplyReader reader(limit, elements);
  std::vector<Reply> out;
  Reply reply;
  for (char c : wire) {
    if (auto st = reader.Feed(std::string_view(&c, 1)); !st) return std::unexpected(st.error());
    for (;;) {
      auto done = reader.Next(reply);
      if (!done) return std::unexpected(done.error());
      if (!*done) break;
      out.push_back(reuse ? reply : std::exchange(reply, Reply{}));
    }
  }
  return out;
}

TEST(ReplyReaderTest, BuildsEveryReplyType) {
  std::string wire =
      "+OK\r\n"s
      "-ERR bad\r\n"
      ":-42\r\n"
      "$5\r\na\r\n\0b\r\n"s
      "$-1\r\n"
      "*-1\r\n"
      "*0\r\n"
      "*4\r\n$1\r\nx\r\n*2\r\n:1\r\n*1\r\n$-1\r\n-ERR inner\r\n+s\r\n"s;
  auto replies = ReadAll(wire);
  ASSERT_TRUE(replies.has_value()) << replies.error().message;
  std::vector<Reply> want = {
      Str(Type::Status, "OK"),
      Str(Type::Error, "ERR bad"),
      Int(-42),
      Str(Type::String, std::string("a\r\n\0b", 5)),
      Nil(),
      Nil(),
      Arr({}),
      Arr({Str(Type::String, "x"), Arr({Int(1), Arr({Nil()})}), Str(Type::Error, "ERR inner"),
           Str(Type::Status, "s")}),
  };
  EXPECT_EQ(*replies, want);
}

TEST(ReplyReaderTest, AReplyReadIntoAgainHoldsNothingOfTheOneBefore) {
  // Each reply takes the place of one of another shape: longer and shorter
  // arrays, an array where a string was and the reverse, long strings
  // where short ones were, nil and integers over strings.
  const std::string longText(100, 'L');
  std::string wire = "*3\r\n$100\r\n" + longText +
                     "\r\n*2\r\n:1\r\n$3\r\nabc\r\n:7\r\n"
                     "*2\r\n$2\r\nxy\r\n$-1\r\n"
                     "*4\r\n*1\r\n:5\r\n$100\r\n" +
                     longText +
                     "\r\n-ERR e\r\n*0\r\n"
                     "+OK\r\n"
                     ":3\r\n"
                     "*1\r\n*1\r\n*1\r\n$1\r\nz\r\n"
                     "*1\r\n$2\r\nab\r\n";
  std::vector<Reply> want = {
      Arr({Str(Type::String, longText), Arr({Int(1), Str(Type::String, "abc")}), Int(7)}),
      Arr({Str(Type::String, "xy"), Nil()}),
      Arr({Arr({Int(5)}), Str(Type::String, longText), Str(Type::Error, "ERR e"), Arr({})}),
      Str(Type::Status, "OK"),
      Int(3),
      Arr({Arr({Arr({Str(Type::String, "z")})})}),
      Arr({Str(Type::String, "ab")}),
  };
  auto reused = ReadAll(wire, 1 << 20, kDefaultMaxReplyElements, true);
  ASSERT_TRUE(reused.has_value()) << reused.error().message;
  EXPECT_EQ(*reused, want);
}

TEST(ReplyReaderTest, ReadingTheSameReplyAgainKeepsItsStorage) {
  const std::string longText(100, 'L');
  const std::string wire = "*2\r\n$100\r\n" + longText + "\r\n:1\r\n";
  ReplyReader reader;
  Reply reply;
  const char* elements = nullptr;
  const char* text = nullptr;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(reader.Feed(wire).has_value());
    auto done = reader.Next(reply);
    ASSERT_TRUE(done.has_value() && *done);
    ASSERT_EQ(reply.elements.size(), 2u);
    EXPECT_EQ(reply.elements[0].str, longText);
    if (round == 0) {
      elements = reinterpret_cast<const char*>(reply.elements.data());
      text = reply.elements[0].str.data();
    }
  }
  EXPECT_EQ(reinterpret_cast<const char*>(reply.elements.data()), elements);
  EXPECT_EQ(reply.elements[0].str.data(), text);
}

TEST(ReplyReaderTest, RejectsWhatIsNotRESP) {
  struct Case {
    std::string wire;
    std::string message;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 400 Bad Request\r\n\r\n", "reply type byte"},
      {":12x\r\n", "Bad integer value"},
      {"$-5\r\n", "Bulk string length out of range"},
      {"*99999999999\r\n", "Multi-bulk length out of range"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "nested"},
  };
  for (const auto& c : cases) {
    auto replies = ReadAll(c.wire);
    ASSERT_FALSE(replies.has_value()) << c.wire;
    EXPECT_EQ(replies.error().kind, kProtocolErrorKind);
    EXPECT_THAT(replies.error().message, HasSubstr(c.message)) << c.wire;
  }
}

TEST(ReplyReaderTest, LimitsTheSizeOfOneReply) {
  // A bulk string claims more than the limit: refused once the bytes pass it.
  auto big = ReadAll("$100\r\n" + std::string(100, 'x') + "\r\n", 64);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().message, HasSubstr("reply larger than 64 bytes"));
  // So does an array that keeps coming, even though each element is small.
  std::string many = "*1000\r\n";
  for (int i = 0; i < 1000; ++i) many += ":1\r\n";
  EXPECT_FALSE(ReadAll(many, 1024).has_value());
  // Many replies that each fit pass, however long the stream.
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += "+PONG\r\n";
  auto ok = ReadAll(stream, 16);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1000u);
}

TEST(ReplyReaderTest, LimitsTheElementsOfOneReply) {
  // The reply itself and every element its arrays declare count, nested
  // ones included, and the bound applies as soon as a length is declared.
  auto fits = ReadAll("*2\r\n*2\r\n:1\r\n:2\r\n:3\r\n", 1 << 20, 5);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(*fits, std::vector<Reply>{Arr({Arr({Int(1), Int(2)}), Int(3)})});
  for (std::string wire : {"*5\r\n"s, "*2\r\n*3\r\n"s, "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n"s}) {
    auto over = ReadAll(wire, 1 << 20, 5);
    ASSERT_FALSE(over.has_value()) << wire;
    EXPECT_EQ(over.error().kind, kProtocolErrorKind);
    EXPECT_THAT(over.error().message, HasSubstr("reply with more than 5 elements")) << wire;
  }
  // The bound is per reply.
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += "*3\r\n:1\r\n:2\r\n:3\r\n";
  auto many = ReadAll(stream, 1 << 20, 4);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 100u);
}

// What hiredis alone makes of wire, fed in one piece: the replies and where
// the last one ends, or nullopt when it refuses the stream.
struct HiredisRead {
  std::vector<Reply> replies;
  size_t end = 0;
};
std::optional<HiredisRead> HiredisAlone(std::string_view wire) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  if (redisReaderFeed(reader.get(), wire.data(), wire.size()) != REDIS_OK) return std::nullopt;
  auto convert = [](auto& self, const redisReply* r) -> Reply {
    switch (r->type) {
      case REDIS_REPLY_STRING:
        return Str(Type::String, std::string(r->str, r->len));
      case REDIS_REPLY_STATUS:
        return Str(Type::Status, std::string(r->str, r->len));
      case REDIS_REPLY_ERROR:
        return Str(Type::Error, std::string(r->str, r->len));
      case REDIS_REPLY_INTEGER:
        return Int(r->integer);
      case REDIS_REPLY_ARRAY: {
        std::vector<Reply> elements;
        for (size_t i = 0; i < r->elements; ++i) elements.push_back(self(self, r->element[i]));
        return Arr(std::move(elements));
      }
      default:
        return Nil();
    }
  };
  HiredisRead out;
  for (;;) {
    void* obj = nullptr;
    if (redisReaderGetReply(reader.get(), &obj) != REDIS_OK) return std::nullopt;
    if (obj == nullptr) return out;
    out.replies.push_back(convert(convert, static_cast<redisReply*>(obj)));
    out.end = wire.size() - (reader->len - reader->pos);
    freeReplyObject(obj);
  }
}

TEST(ReplyReaderTest, AgreesWithHiredisOnEveryForm) {
  // The reader parses canonical flat replies itself and leaves every other
  // form to hiredis, from the start of the reply, even when it has already
  // built part of it: the result must be hiredis's own in every case,
  // whether the bytes come in one piece or one at a time into reused
  // Replies. What follows the last reply stays counted as buffered, however
  // far either parser has read into it.
  const std::vector<std::string> wires = {
      // Canonical flat replies, one after another.
      "$3\r\nabc\r\n*4\r\n$1\r\na\r\n:-12\r\n+OK\r\n-ERR x\r\n$0\r\n\r\n*0\r\n$-1\r\n*-1\r\n:0\r\n",
      ":123456789012345678\r\n:-123456789012345678\r\n*2\r\n$-1\r\n$2\r\n\r\n\r\n",
      // Forms that are not canonical: signs, leading zeros, long numbers.
      ":+5\r\n",
      ":-0\r\n",
      ":007\r\n",
      ":1234567890123456789\r\n",
      ":-9223372036854775808\r\n",
      ":99999999999999999999\r\n",
      "$03\r\nabc\r\n",
      "$+3\r\nabc\r\n",
      "*01\r\n:1\r\n",
      "$-2\r\n",
      "*-2\r\n",
      "$\r\n",
      "*\r\n",
      ":\r\n",
      ":-\r\n",
      "$1\r\n",
      "$1\r\nx",
      // A bulk string whose end is not CR LF, a line with a lone CR.
      "$3\r\nabcXY:1\r\n",
      "+a\rb\r\n",
      "-E\r\r\n",
      ":1\r2\r\n",
      "$1\r\rx\r\n",
      // Nested arrays, before, after and inside flat replies: the reader
      // hands over, then takes the stream back.
      "*2\r\n*1\r\n:1\r\n:2\r\n*1\r\n:3\r\n$2\r\nok\r\n",
      "*3\r\n$1\r\na\r\n*1\r\n:1\r\n+s\r\n*2\r\n$1\r\nb\r\n$1\r\nc\r\n",
      "*2\r\n$1\r\na\r\n*1\r\n:x\r\n",
      "*2\r\n$1\r\na\r\n:01\r\n*1\r\n$1\r\nz\r\n",
      // A reply larger than the buffer the reader keeps, with a nested one
      // behind it: the hand-over comes from a buffer that is then let go.
      "$100000\r\n" + std::string(100000, 'b') + "\r\n*1\r\n*1\r\n:1\r\n:5\r\n",
      // Not RESP at all, at the start and after a good reply.
      "?x\r\n",
      "+OK\r\n!\r\n",
      "*1\r\n?\r\n",
      // Unfinished replies that hiredis has begun to read.
      "+OK\r\n:0\r\r",
      "*2\r\n*1\r\n:1\r\n$5\r\nab",
  };
  for (const std::string& wire : wires) {
    auto want = HiredisAlone(wire);
    for (size_t piece : {wire.size(), size_t{1}}) {
      ReplyReader reader;
      Reply reply = Arr({Str(Type::String, std::string(40, 'k')), Arr({Int(1)}), Int(2)});
      std::vector<Reply> got;
      bool failed = false;
      for (size_t at = 0; at < wire.size() && !failed; at += piece) {
        failed = !reader.Feed(std::string_view(wire).substr(at, piece)).has_value();
        for (;;) {
          if (failed) break;
          auto done = reader.Next(reply);
          failed = !done.has_value();
          if (failed || !*done) break;
          got.push_back(reply);
        }
      }
      SCOPED_TRACE(::testing::PrintToString(wire) + " in pieces of " + std::to_string(piece));
      ASSERT_EQ(failed, !want.has_value());
      if (want) {
        EXPECT_EQ(got, want->replies);
        EXPECT_EQ(reader.Buffered(), wire.size() - want->end);
      }
    }
  }
}

TEST(FormatCommandTest, EncodesArgumentsAsBulkStrings) {
  std::vector<std::string_view> args = {"SET", "k", std::string_view("a\0\r\n", 4)};
  EXPECT_EQ(FormatCommand(args), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\0\r\n\r\n"s);
}

}  // namespace
}  // namespace hm::redis::client
