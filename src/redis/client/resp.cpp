#include "redis/client/resp.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace hm::redis::client {

namespace {

// hiredis calls these as it parses; each writes a value in place and hands
// hiredis its address. The top reply is the caller's Reply; an element is
// slot idx of its parent's vector, reserved in full when the array was
// declared, so no slot moves while hiredis still points at it. What the
// caller's Reply held before is reused: its strings and arrays keep their
// room, so reading the same reply again allocates nothing.
struct Build {
  Reply* target = nullptr;
  size_t max_elements = 0;
  size_t elements = 0;  // of the reply being built
  bool too_many_elements = false;
};

Build& BuildOf(const redisReadTask* task) { return *static_cast<Build*>(task->privdata); }

[[gnu::always_inline]] inline Reply* NewValue(const redisReadTask* task, Reply::Type type) {
  Build& build = BuildOf(task);
  Reply* value = nullptr;
  if (task->parent == nullptr) {
    value = build.target;
    build.elements = 1;
  } else {
    // Pointers rather than sizes: this runs for every element.
    auto& siblings = static_cast<Reply*>(task->parent->obj)->elements;
    Reply* slot = siblings.data() + task->idx;
    Reply* end = std::to_address(siblings.end());
    if (slot >= end) {
      // Never reallocates: the parent reserved room for every element.
      if (slot != end || siblings.size() == siblings.capacity()) return nullptr;
      value = &siblings.emplace_back();
      value->type = type;
      return value;
    }
    value = slot;
  }
  value->type = type;
  value->integer = 0;
  value->str.clear();
  // An array keeps its elements for CreateArray to reuse.
  if (type != Reply::Type::Array && !value->elements.empty()) value->elements.clear();
  return value;
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  Reply::Type type = Reply::Type::String;
  if (task->type == REDIS_REPLY_STATUS) type = Reply::Type::Status;
  if (task->type == REDIS_REPLY_ERROR) type = Reply::Type::Error;
  Reply* value = NewValue(task, type);
  if (value == nullptr) return nullptr;
  try {
    // Cheaper than assign into a string that already has the room.
    value->str.resize_and_overwrite(len, [str, len](char* p, size_t) {
      std::memcpy(p, str, len);
      return len;
    });
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return value;
}

void* CreateArray(const redisReadTask* task, int elements) {
  Build& build = BuildOf(task);
  if (elements < 0) return nullptr;
  size_t total = (task->parent == nullptr ? 1 : build.elements) + static_cast<size_t>(elements);
  if (total > build.max_elements) {
    build.too_many_elements = true;
    return nullptr;
  }
  Reply* value = NewValue(task, Reply::Type::Array);
  if (value == nullptr) return nullptr;
  build.elements = total;
  try {
    auto n = static_cast<size_t>(elements);
    if (value->elements.size() > n)
      value->elements.erase(value->elements.begin() + elements, value->elements.end());
    value->elements.reserve(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return value;
}

void* CreateInteger(const redisReadTask* task, long long integer) {
  Reply* value = NewValue(task, Reply::Type::Integer);
  if (value != nullptr) value->integer = integer;
  return value;
}

void* CreateNil(const redisReadTask* task) { return NewValue(task, Reply::Type::Nil); }

// Every value lives in the caller's Reply: nothing to free.
void FreeObject(void*) {}

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil, FreeObject};

std::unexpected<Error> ProtocolError(std::string message) {
  return Fail("redis: " + std::move(message), std::string(kProtocolErrorKind));
}

}  // namespace

std::string_view TypeName(Reply::Type type) {
  switch (type) {
    case Reply::Type::String:
      return "string";
    case Reply::Type::Array:
      return "array";
    case Reply::Type::Integer:
      return "integer";
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::Status:
      return "status";
    case Reply::Type::Error:
      return "error";
  }
  return "unknown";
}

std::string FormatCommand(std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) throw std::bad_alloc();
  std::string out(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

namespace {

// The reader's own parse of the replies the agent reads all the time: a
// bulk string, a status, an error, an integer, nil, or an array of those.
// It takes only the canonical form of each (lengths and integers without
// leading zeros or signs they do not need, every line ended by CR LF) and
// leaves anything else, nested arrays included, to hiredis, which then
// accepts it or names the fault exactly as it would have alone.
enum class Parsed { Done, More, Other };

// A line's end at or after p: the CR of its CR LF, null when the line is
// not complete yet, or other set when it holds a lone CR.
const char* LineEnd(const char* p, const char* end, bool& other) {
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
  if (cr == nullptr || cr + 1 == end) return nullptr;
  if (cr[1] != '\n') {
    other = true;
    return nullptr;
  }
  return cr;
}

// A canonical decimal line from p: "0", or digits without a leading zero
// after an optional '-', at most 18 of them, then CR LF. Done moves p past
// the line.
[[gnu::always_inline]] inline Parsed Number(const char*& p, const char* end, long long& v) {
  const char* q = p;
  bool negative = q < end && *q == '-';
  if (negative) ++q;
  const char* digits = q;
  unsigned long long x = 0;
  for (; q < end; ++q) {
    unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (d > 9) break;
    x = x * 10 + d;
  }
  auto n = static_cast<size_t>(q - digits);
  if (n > 18) return Parsed::Other;
  if (q == end) return Parsed::More;
  if (*q != '\r' || n == 0 || (*digits == '0' && (n > 1 || negative))) return Parsed::Other;
  if (q + 1 == end) return Parsed::More;
  if (q[1] != '\n') return Parsed::Other;
  v = negative ? -static_cast<long long>(x) : static_cast<long long>(x);
  p = q + 2;
  return Parsed::Done;
}

// Writes a value that is no array into r, reusing r's string room.
[[gnu::always_inline]] inline void SetValue(Reply& r, Reply::Type type, const char* str, size_t len,
                                            long long integer = 0) {
  r.type = type;
  r.integer = integer;
  r.str.resize_and_overwrite(len, [str, len](char* p, size_t) {
    if (len != 0) std::memcpy(p, str, len);
    return len;
  });
  if (!r.elements.empty()) r.elements.clear();
}

// One value that is no array at p, into r; p moves past it.
[[gnu::always_inline]] inline Parsed Scalar(const char*& p, const char* end, size_t maxBytes, Reply& r) {
  if (p == end) return Parsed::More;
  const char* q = p + 1;
  long long v = 0;
  switch (*p) {
    case '$': {
      if (Parsed got = Number(q, end, v); got != Parsed::Done) return got;
      if (v == -1) {
        SetValue(r, Reply::Type::Nil, nullptr, 0);
        break;
      }
      auto n = static_cast<size_t>(v);
      if (v < -1 || n > maxBytes) return Parsed::Other;
      if (static_cast<size_t>(end - q) < n + 2) return Parsed::More;
      if (q[n] != '\r' || q[n + 1] != '\n') return Parsed::Other;
      SetValue(r, Reply::Type::String, q, n);
      q += n + 2;
      break;
    }
    case ':':
      if (Parsed got = Number(q, end, v); got != Parsed::Done) return got;
      SetValue(r, Reply::Type::Integer, nullptr, 0, v);
      break;
    case '+':
    case '-': {
      bool other = false;
      const char* cr = LineEnd(q, end, other);
      if (cr == nullptr) return other ? Parsed::Other : Parsed::More;
      SetValue(r, *p == '+' ? Reply::Type::Status : Reply::Type::Error, q, static_cast<size_t>(cr - q));
      q = cr + 2;
      break;
    }
    default:
      return Parsed::Other;
  }
  p = q;
  return Parsed::Done;
}

}  // namespace

struct ReplyReader::State {
  redisReader* reader = nullptr;
  size_t max_reply_bytes = 0;
  Build build;
  // Bytes of the reply being read (and of any that follow it) so far: what
  // Buffered reports. hiredis moves its own cursor into a reply before it
  // completes, so only at the end of a reply do the buffers tell it.
  size_t pending = 0;
  bool failed = false;

  // Received bytes not yet consumed: [pos, len) of buf. The reply being
  // read starts at pos until it is complete.
  std::unique_ptr<char[]> buf;
  size_t cap = 0, pos = 0, len = 0;
  // hiredis holds the rest of the stream, up to the end of a reply that
  // leaves nothing behind it.
  bool in_hiredis = false;
  // An array of the reply being read: elements done so far, and where the
  // next one starts (from pos).
  bool in_array = false;
  size_t done = 0, next = 0;

  char* Space(size_t n);
  // Bytes behind the reply just completed.
  size_t Unread() const { return len - pos + reader->len - reader->pos; }
  Parsed Parse(Reply& out);
  void Drop();
  // Moves the unconsumed bytes into hiredis's buffer.
  Status HandOver();
};

// A buffer grown past this is let go once it is empty.
constexpr size_t kKeptBufferBytes = 64 * 1024;

char* ReplyReader::State::Space(size_t n) {
  if (pos == len) pos = len = 0;
  if (cap - len < n && pos > 0) {
    std::memmove(buf.get(), buf.get() + pos, len - pos);
    len -= pos;
    pos = 0;
  }
  if (cap - len < n) {
    size_t grown = std::max(cap * 2, len + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (len != 0) std::memcpy(bigger.get(), buf.get(), len);
    buf = std::move(bigger);
    cap = grown;
  }
  return buf.get() + len;
}

void ReplyReader::State::Drop() {
  pos = len = 0;
  if (cap > kKeptBufferBytes) {
    buf.reset();
    cap = 0;
  }
}

Status ReplyReader::State::HandOver() {
  int rc = redisReaderFeed(reader, buf.get() + pos, len - pos);
  Drop();
  if (rc != REDIS_OK) {
    failed = true;
    return ProtocolError(reader->errstr);
  }
  return {};
}

Parsed ReplyReader::State::Parse(Reply& out) {
  const char* const start = buf.get() + pos;
  const char* const end = buf.get() + len;
  const char* p = start;
  if (!in_array) {
    if (p == end) return Parsed::More;
    if (*p != '*') {
      Parsed r = Scalar(p, end, max_reply_bytes, out);
      if (r == Parsed::Done) pos += static_cast<size_t>(p - start);
      return r;
    }
    const char* q = p + 1;
    long long n = 0;
    if (Parsed got = Number(q, end, n); got != Parsed::Done) return got;
    if (n < -1 || static_cast<unsigned long long>(n) + 1 > build.max_elements) return Parsed::Other;
    if (n == -1) {
      SetValue(out, Reply::Type::Nil, nullptr, 0);
      pos += static_cast<size_t>(q - start);
      return Parsed::Done;
    }
    out.type = Reply::Type::Array;
    out.integer = 0;
    out.str.clear();
    out.elements.resize(static_cast<size_t>(n));
    in_array = true;
    done = 0;
    next = static_cast<size_t>(q - start);
  }
  p = start + next;
  // A nested array is not a Scalar: Other.
  for (; done < out.elements.size(); ++done) {
    Parsed r = Scalar(p, end, max_reply_bytes, out.elements[done]);
    if (r != Parsed::Done) {
      next = static_cast<size_t>(p - start);
      return r;
    }
  }
  in_array = false;
  pos += static_cast<size_t>(p - start);
  return Parsed::Done;
}

ReplyReader::ReplyReader(size_t maxReplyBytes, size_t maxReplyElements) : state_(std::make_unique<State>()) {
  state_->reader = redisReaderCreateWithFunctions(&kFunctions);
  if (state_->reader == nullptr) throw std::bad_alloc();
  state_->reader->privdata = &state_->build;
  state_->max_reply_bytes = maxReplyBytes;
  state_->build.max_elements = maxReplyElements;
}

ReplyReader::~ReplyReader() { redisReaderFree(state_->reader); }

std::span<char> ReplyReader::Space(size_t n) {
  try {
    return {state_->Space(n), n};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

Status ReplyReader::Commit(size_t n) {
  State& s = *state_;
  if (s.failed) return ProtocolError("reader used after an error");
  if (n > s.max_reply_bytes - s.pending) {
    s.failed = true;
    return ProtocolError(fmt::format("reply larger than {} bytes", s.max_reply_bytes));
  }
  s.pending += n;
  s.len += n;
  if (s.in_hiredis) {
    if (auto st = s.HandOver(); !st) return std::unexpected(st.error());
  }
  return {};
}

Status ReplyReader::Feed(std::string_view data) {
  if (state_->failed) return ProtocolError("reader used after an error");
  std::span<char> room = Space(data.size());
  if (room.size() < data.size()) {
    state_->failed = true;
    return ProtocolError("out of memory");
  }
  if (!data.empty()) std::memcpy(room.data(), data.data(), data.size());
  return Commit(data.size());
}

Result<bool> ReplyReader::Next(Reply& out) {
  State& s = *state_;
  if (s.failed) return ProtocolError("reader used after an error");
  if (!s.in_hiredis) {
    Parsed parsed = Parsed::Other;
    try {
      parsed = s.Parse(out);
    } catch (const std::bad_alloc&) {
      s.failed = true;
      return ProtocolError("out of memory");
    }
    if (parsed == Parsed::More) return false;
    if (parsed == Parsed::Done) {
      if (s.pos == s.len) s.Drop();
      s.pending = s.Unread();
      return true;
    }
    // From the start of this reply on, hiredis reads the stream.
    s.in_array = false;
    s.in_hiredis = true;
    if (auto st = s.HandOver(); !st) return std::unexpected(st.error());
  }
  s.build.target = &out;
  void* obj = nullptr;
  int rc = redisReaderGetReply(s.reader, &obj);
  s.build.target = nullptr;
  if (rc != REDIS_OK) {
    s.failed = true;
    if (s.build.too_many_elements) {
      return ProtocolError(fmt::format("reply with more than {} elements", s.build.max_elements));
    }
    return ProtocolError(s.reader->errstr);
  }
  if (obj == nullptr) return false;
  // What is left in the buffer belongs to later replies; once it is empty
  // the stream is back in step with the reader's own parse.
  if (s.reader->len == s.reader->pos) s.in_hiredis = false;
  s.pending = s.Unread();
  return true;
}

size_t ReplyReader::Buffered() const { return state_->pending; }

}  // namespace hm::redis::client
