// The Redis protocol (RESP2) in memory: reply values, commands in wire form
// and an incremental reply reader with bounds. hiredis does the encoding,
// and the parsing of whatever the reader's own parse of the usual replies
// (flat ones, in canonical form) leaves to it; either way the values are
// ours, written straight into the caller's Reply, so a reply owns plain
// strings and vectors.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hm::redis::client {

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

// A command encoded once, for commands sent again and again: keep it in a
// static and every use costs no encoding and no allocation.
//   static const Command kInfo{"INFO"};
class Command {
 public:
  Command(std::initializer_list<std::string_view> args) : wire_(FormatCommand(args)) {}
  explicit Command(std::span<const std::string_view> args) : wire_(FormatCommand(args)) {}

  std::string_view wire() const { return wire_; }

 private:
  std::string wire_;
};

// Error kind of a reply that breaks the protocol.
inline constexpr std::string_view kProtocolErrorKind = "*redis.protocolError";
// Error kind of an error reply from the server.
inline constexpr std::string_view kServerErrorKind = "redis.Error";

// Bounds of one reply. The agent reads INFO (about 5 KB, 20 KB with every
// section) and CONFIG GET * (about 400 elements); the defaults leave a
// margin of some 50 and 40 times.
//
// Worst-case memory of one reply being read, for bounds B bytes and E
// elements (E counts the top reply and every element any array declares):
//   reader buffers  <= 2 B + 64 KiB (grown by doubling; the reply sits in
//                      the reader's own buffer or in hiredis's, and the
//                      first is let go past 64 KiB when it hands over)
//   array slots     <= E x sizeof(Reply) (72 bytes), reserved as declared
//   string bytes    <= B, plus one heap block per string longer than the
//                      in-place 15 bytes, which takes at least 21 wire bytes
//                      (so at most B / 21 blocks of ~16 bytes overhead each)
// With the defaults: 2.1 MiB + 1.2 MB + 1 MiB + 0.8 MB, under 5.5 MB. A Reply
// read into again keeps the room of the largest reply it held, within the
// same bounds.
inline constexpr size_t kDefaultMaxReplyBytes = size_t{1} << 20;
inline constexpr size_t kDefaultMaxReplyElements = 16384;

// Reads replies from a byte stream fed in pieces. Not thread-safe.
class ReplyReader {
 public:
  explicit ReplyReader(size_t maxReplyBytes = kDefaultMaxReplyBytes,
                       size_t maxReplyElements = kDefaultMaxReplyElements);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Room for n bytes to be received into, to be followed by Commit with
  // the count received: saves Feed's copy. Empty when memory runs out.
  std::span<char> Space(size_t n);
  // Adds the first n bytes written into the last Space, as Feed does.
  Status Commit(size_t n);
  // Adds received bytes. Fails (protocol error) when the reply being read
  // has grown past the byte bound.
  Status Feed(std::string_view data);
  // Builds the next reply into out: true once it is complete, false when
  // more bytes are needed (out then holds part of it and must be passed
  // again, untouched, until the reply completes). What out held before is
  // replaced, its strings and arrays reused for the new reply's values, so
  // a Reply read into again and again stops allocating. A stream that is not
  // RESP, or a reply with more elements than the bound, is a protocol
  // error; the reader is unusable after any error.
  Result<bool> Next(Reply& out);
  // Bytes fed and not yet consumed by a complete reply.
  size_t Buffered() const;

  void Swap(ReplyReader& other) noexcept { state_.swap(other.state_); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hm::redis::client
