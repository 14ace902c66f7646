// The Redis protocol (RESP2) in memory: reply values, the command encoder and
// an incremental reply reader with a size limit. hiredis does the encoding
// and the parsing; the values it builds are ours, so a reply owns plain
// strings and vectors and a hostile peer cannot make us allocate more than
// it actually sends.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hm::redis {

// One reply. Error replies nested in an array stay values; a top-level error
// reply becomes an error result of Conn::Do.
struct Reply {
  enum class Type { String, Array, Integer, Nil, Status, Error };

  Type type = Type::Nil;
  long long integer = 0;         // Integer
  std::string str;               // String (bulk), Status, Error
  std::vector<Reply> elements;   // Array

  bool operator==(const Reply&) const = default;
};

// Name of a reply type for error texts: "string", "array", ...
std::string_view TypeName(Reply::Type type);

// The wire form of one command (an array of bulk strings).
std::string FormatCommand(std::span<const std::string_view> args);

// Error kind of a reply that breaks the protocol.
inline constexpr std::string_view kProtocolErrorKind = "*redis.protocolError";
// Error kind of an error reply from the server.
inline constexpr std::string_view kServerErrorKind = "redis.Error";

// Reads replies from a byte stream fed in pieces. Not thread-safe.
class ReplyReader {
 public:
  // maxReplyBytes bounds the bytes one reply may span on the wire.
  explicit ReplyReader(size_t maxReplyBytes);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Adds received bytes. Fails (protocol error) when the reply being read
  // has grown past the limit.
  Status Feed(std::string_view data);
  // The next complete reply, or nullptr when more bytes are needed. A stream
  // that is not RESP gives a protocol error; the reader is unusable after
  // any error.
  Result<std::unique_ptr<Reply>> Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hm::redis
