// Differential target for the reply reader: the same bytes go to a
// ReplyReader and to a plain hiredis reader given the same bounds, and the
// two must agree on every reply (type, value, elements, where it ends in the
// stream) and on where the stream is refused. Any disagreement aborts.
//
// Each input is fed twice: whole, with the default bounds, and in pieces,
// with small bounds that the fuzzer reaches. An input that starts with 0xff
// chooses its pieces: 0xff, a count n (low 4 bits), n bytes whose values
// plus one are the piece sizes, taken in turn, then the stream. Any other
// input is the stream itself, fed one byte at a time.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "redis/client/resp.h"

namespace {

using hm::redis::client::Reply;

// What a reader made of the stream, in order.
struct Event {
  enum class Kind { Reply, Error, End };
  Kind kind;
  Reply reply;       // Reply
  size_t at = 0;     // Reply, End: stream offset just past the last reply
  std::string text;  // Error: message (the kind is checked where it is made)

  bool operator==(const Event&) const = default;
};

struct Bounds {
  size_t bytes;
  size_t elements;
};

// Cuts the stream into the pieces that both readers are fed.
class Pieces {
 public:
  Pieces(std::string_view stream, std::string_view sizes) : stream_(stream), sizes_(sizes) {}

  template <typename F>
  void ForEach(F&& f) const {
    size_t at = 0;
    for (size_t i = 0; at < stream_.size(); ++i) {
      size_t n = sizes_.empty() ? 1 : static_cast<unsigned char>(sizes_[i % sizes_.size()]) + size_t{1};
      n = std::min(n, stream_.size() - at);
      if (!f(stream_.substr(at, n))) return;
      at += n;
    }
  }

 private:
  std::string_view stream_;
  std::string_view sizes_;  // empty: one byte at a time
};

[[noreturn]] void Disagree(const std::string& what) {
  std::fprintf(stderr, "resp_fuzz: %s\n", what.c_str());
  std::abort();
}

std::string Show(const Reply& r) {
  if (r.type == Reply::Type::Array) {
    std::string s = "[";
    for (const Reply& e : r.elements) s += Show(e) + " ";
    return s + "]";
  }
  return fmt::format("{}({:?} {} {})", hm::redis::client::TypeName(r.type), r.str, r.integer, r.elements.size());
}

std::string Show(const Event& e) {
  switch (e.kind) {
    case Event::Kind::Reply:
      return fmt::format("reply ending at {}: {}", e.at, Show(e.reply));
    case Event::Kind::Error:
      return "error: " + e.text;
    case Event::Kind::End:
      return fmt::format("end, last reply ending at {}", e.at);
  }
  return "?";
}

// --- The reader under test ---------------------------------------------

std::vector<Event> ReadWithReplyReader(const Pieces& pieces, Bounds bounds, bool whole, std::string_view stream) {
  hm::redis::client::ReplyReader reader(bounds.bytes, bounds.elements);
  // Replies read into again, starting out holding values of every shape, so
  // that whatever is left of an earlier value shows.
  Reply replies[2];
  replies[0] = Reply{Reply::Type::Array,
                     7,
                     "stale",
                     {Reply{Reply::Type::String, 3, std::string(40, 's'), {}},
                      Reply{Reply::Type::Array, 0, "", {Reply{}}}}};
  replies[1] = Reply{Reply::Type::Error, 9, std::string(20, 'e'), {Reply{}}};
  int current = 0;
  std::vector<Event> events;
  size_t fed = 0;
  bool failed = false;
  auto fail = [&](const hm::Error& e) {
    if (e.kind != hm::redis::client::kProtocolErrorKind) Disagree("error of kind " + e.kind + ": " + e.message);
    events.push_back({Event::Kind::Error, {}, 0, e.message});
    failed = true;
  };
  auto piece = [&](std::string_view data) {
    // Whole: Feed. In pieces: Space with more room than the piece fills, as
    // a socket read does.
    hm::Status st;
    if (whole) {
      st = reader.Feed(data);
    } else {
      std::span<char> room = reader.Space(data.size() + 64);
      if (room.size() != data.size() + 64) Disagree("no room");
      std::copy(data.begin(), data.end(), room.begin());
      st = reader.Commit(data.size());
    }
    if (!st) {
      fail(st.error());
      return false;
    }
    fed += data.size();
    for (;;) {
      auto done = reader.Next(replies[current]);
      if (!done) {
        fail(done.error());
        return false;
      }
      if (!*done) return true;
      if (reader.Buffered() > fed) Disagree("more buffered than fed");
      events.push_back({Event::Kind::Reply, replies[current], fed - reader.Buffered(), {}});
      current ^= 1;
    }
  };
  if (whole) {
    piece(stream);
  } else {
    pieces.ForEach(piece);
  }
  if (failed) {
    // The reader stays refused.
    if (reader.Feed("+OK\r\n").has_value() || reader.Next(replies[current]).has_value()) {
      Disagree("reader usable after an error");
    }
  } else {
    events.push_back({Event::Kind::End, {}, fed - reader.Buffered(), {}});
  }
  return events;
}

// --- The reference: hiredis alone ----------------------------------------

// hiredis's own reply functions, with a count of the elements that the
// reply being read declares (itself and every element of its arrays): one
// past the bound fails, as soon as the array that passes it is read.
struct Counted {
  redisReplyObjectFunctions fn;
  void* (*createArray)(const redisReadTask*, int);
  size_t bound = 0;
  size_t count = 0;
  bool over = false;
};

void* CountedArray(const redisReadTask* task, int elements) {
  auto& c = *static_cast<Counted*>(task->privdata);
  c.count = (task->parent == nullptr ? 1 : c.count) + static_cast<size_t>(elements);
  if (c.count > c.bound) {
    c.over = true;
    return nullptr;
  }
  return c.createArray(task, elements);
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      break;
    case REDIS_REPLY_NIL:
      out.type = Reply::Type::Nil;
      break;
    default:
      Disagree(fmt::format("hiredis reply type {}", r->type));
  }
  if (r->type == REDIS_REPLY_INTEGER) out.integer = r->integer;
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR) {
    out.str.assign(r->str, r->len);
  }
  for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
    out.elements.push_back(Convert(r->element[i]));
  }
  return out;
}

std::vector<Event> ReadWithHiredis(const Pieces& pieces, Bounds bounds, bool whole, std::string_view stream) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  if (!reader) Disagree("redisReaderCreate");
  Counted counted;
  counted.fn = *reader->fn;
  counted.createArray = counted.fn.createArray;
  counted.fn.createArray = CountedArray;
  counted.bound = bounds.elements;
  reader->fn = &counted.fn;
  reader->privdata = &counted;

  std::vector<Event> events;
  size_t fed = 0, lastEnd = 0;
  // Bytes of the reply being read and of any behind it: fed since the end
  // of the last reply, plus what was left over after it.
  size_t pending = 0;
  bool failed = false;
  auto fail = [&](std::string message) {
    events.push_back({Event::Kind::Error, {}, 0, "redis: " + message});
    failed = true;
  };
  auto piece = [&](std::string_view data) {
    pending += data.size();
    if (pending > bounds.bytes) {
      fail(fmt::format("reply larger than {} bytes", bounds.bytes));
      return false;
    }
    if (redisReaderFeed(reader.get(), data.data(), data.size()) != REDIS_OK) {
      fail(reader->errstr);
      return false;
    }
    fed += data.size();
    for (;;) {
      void* obj = nullptr;
      if (redisReaderGetReply(reader.get(), &obj) != REDIS_OK) {
        fail(counted.over ? fmt::format("reply with more than {} elements", bounds.elements)
                          : std::string(reader->errstr));
        return false;
      }
      if (obj == nullptr) return true;
      pending = reader->len - reader->pos;
      lastEnd = fed - pending;
      events.push_back({Event::Kind::Reply, Convert(static_cast<redisReply*>(obj)), lastEnd, {}});
      freeReplyObject(obj);
    }
  };
  if (whole) {
    piece(stream);
  } else {
    pieces.ForEach(piece);
  }
  if (!failed) events.push_back({Event::Kind::End, {}, lastEnd, {}});
  return events;
}

void Compare(const Pieces& pieces, Bounds bounds, bool whole, std::string_view stream) {
  std::vector<Event> got = ReadWithReplyReader(pieces, bounds, whole, stream);
  std::vector<Event> want = ReadWithHiredis(pieces, bounds, whole, stream);
  if (got == want) return;
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  Disagree(fmt::format("{} feed, bounds {} bytes / {} elements: event {} differs\n  reader:  {}\n  hiredis: {}",
                       whole ? "whole" : "piecewise", bounds.bytes, bounds.elements, i,
                       i < got.size() ? Show(got[i]) : "(none)", i < want.size() ? Show(want[i]) : "(none)"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view sizes;
  std::string_view stream = input;
  if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xff) {
    size_t n = input.size() > 1 ? static_cast<unsigned char>(input[1]) & 15u : 0;
    n = std::min(n, input.size() >= 2 ? input.size() - 2 : 0);
    sizes = input.substr(std::min<size_t>(2, input.size()), n);
    stream = input.substr(std::min(input.size(), 2 + n));
  }
  Pieces pieces(stream, sizes);
  Compare(pieces, {hm::redis::client::kDefaultMaxReplyBytes, hm::redis::client::kDefaultMaxReplyElements}, true,
          stream);
  Compare(pieces, {256, 24}, false, stream);
  return 0;
}
