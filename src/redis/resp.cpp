#include "redis/resp.h"

#include <hiredis/hiredis.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace hm::redis {

namespace {

// hiredis calls these as it parses; each writes a value in place and hands
// hiredis its address. The top reply is the caller's Reply; an element is
// slot idx of its parent's vector, reserved in full when the array was
// declared, so no slot moves while hiredis still points at it. What the
// caller's Reply held before is reused: its strings and arrays keep their
// room, so reading the same reply again allocates nothing.
struct Build {
  Reply* target = nullptr;
  size_t maxElements = 0;
  size_t elements = 0;  // of the reply being built
  bool tooManyElements = false;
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
  if (total > build.maxElements) {
    build.tooManyElements = true;
    return nullptr;
  }
  Reply* value = NewValue(task, Reply::Type::Array);
  if (value == nullptr) return nullptr;
  build.elements = total;
  try {
    auto n = static_cast<size_t>(elements);
    if (value->elements.size() > n) value->elements.erase(value->elements.begin() + elements, value->elements.end());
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
    case Reply::Type::String: return "string";
    case Reply::Type::Array: return "array";
    case Reply::Type::Integer: return "integer";
    case Reply::Type::Nil: return "nil";
    case Reply::Type::Status: return "status";
    case Reply::Type::Error: return "error";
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

struct ReplyReader::State {
  redisReader* reader = nullptr;
  size_t maxReplyBytes = 0;
  Build build;
  // Bytes of the reply being read (and of any that follow it) so far.
  size_t pending = 0;
  bool failed = false;
};

ReplyReader::ReplyReader(size_t maxReplyBytes, size_t maxReplyElements) : state_(std::make_unique<State>()) {
  state_->reader = redisReaderCreateWithFunctions(&kFunctions);
  if (state_->reader == nullptr) throw std::bad_alloc();
  state_->reader->privdata = &state_->build;
  state_->maxReplyBytes = maxReplyBytes;
  state_->build.maxElements = maxReplyElements;
}

ReplyReader::~ReplyReader() { redisReaderFree(state_->reader); }

Status ReplyReader::Feed(std::string_view data) {
  if (state_->failed) return ProtocolError("reader used after an error");
  state_->pending += data.size();
  if (state_->pending > state_->maxReplyBytes) {
    state_->failed = true;
    return ProtocolError(fmt::format("reply larger than {} bytes", state_->maxReplyBytes));
  }
  if (redisReaderFeed(state_->reader, data.data(), data.size()) != REDIS_OK) {
    state_->failed = true;
    return ProtocolError(state_->reader->errstr);
  }
  return {};
}

Result<bool> ReplyReader::Next(Reply& out) {
  if (state_->failed) return ProtocolError("reader used after an error");
  state_->build.target = &out;
  void* obj = nullptr;
  int rc = redisReaderGetReply(state_->reader, &obj);
  state_->build.target = nullptr;
  if (rc != REDIS_OK) {
    state_->failed = true;
    if (state_->build.tooManyElements) {
      return ProtocolError(fmt::format("reply with more than {} elements", state_->build.maxElements));
    }
    return ProtocolError(state_->reader->errstr);
  }
  if (obj == nullptr) return false;
  // What is left in the buffer belongs to later replies.
  state_->pending = Buffered();
  return true;
}

size_t ReplyReader::Buffered() const { return state_->reader->len - state_->reader->pos; }

}  // namespace hm::redis
