// The reply reader on byte streams fed in pieces, and the command encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "redis/resp.h"

namespace hm::redis {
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
  std::string wire =
      "*3\r\n$100\r\n" + longText + "\r\n*2\r\n:1\r\n$3\r\nabc\r\n:7\r\n"
      "*2\r\n$2\r\nxy\r\n$-1\r\n"
      "*4\r\n*1\r\n:5\r\n$100\r\n" + longText + "\r\n-ERR e\r\n*0\r\n"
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

TEST(FormatCommandTest, EncodesArgumentsAsBulkStrings) {
  std::vector<std::string_view> args = {"SET", "k", std::string_view("a\0\r\n", 4)};
  EXPECT_EQ(FormatCommand(args), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\0\r\n\r\n"s);
}

}  // namespace
}  // namespace hm::redis
