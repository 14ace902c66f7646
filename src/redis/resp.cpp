#include "redis/resp.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace hm::redis {

namespace {

// The tree hiredis builds through the callbacks below. Children are held by
// pointer so that a parent's list may grow while a nested array is being
// filled; the finished tree is moved into plain Reply values.
struct Node {
  Reply value;
  std::vector<std::unique_ptr<Node>> kids;
};

// Room reserved up front for an array; more comes only as elements arrive,
// so a claimed length costs nothing until the bytes are really sent.
constexpr size_t kArrayReserve = 64;

// Attaches node to its parent array (if any) and hands it to hiredis. A
// failure returns nullptr, which hiredis reports as out of memory.
void* Attach(const redisReadTask* task, std::unique_ptr<Node> node) {
  if (task->parent == nullptr) return node.release();
  auto* parent = static_cast<Node*>(task->parent->obj);
  try {
    parent->kids.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return parent->kids.back().get();
}

std::unique_ptr<Node> NewNode(Reply::Type type) {
  auto node = std::unique_ptr<Node>(new (std::nothrow) Node);
  if (node) node->value.type = type;
  return node;
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  Reply::Type type = Reply::Type::String;
  if (task->type == REDIS_REPLY_STATUS) type = Reply::Type::Status;
  if (task->type == REDIS_REPLY_ERROR) type = Reply::Type::Error;
  auto node = NewNode(type);
  if (!node) return nullptr;
  try {
    node->value.str.assign(str, len);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return Attach(task, std::move(node));
}

void* CreateArray(const redisReadTask* task, int elements) {
  auto node = NewNode(Reply::Type::Array);
  if (!node || elements < 0) return nullptr;
  try {
    node->kids.reserve(std::min<size_t>(static_cast<size_t>(elements), kArrayReserve));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return Attach(task, std::move(node));
}

void* CreateInteger(const redisReadTask* task, long long value) {
  auto node = NewNode(Reply::Type::Integer);
  if (!node) return nullptr;
  node->value.integer = value;
  return Attach(task, std::move(node));
}

void* CreateNil(const redisReadTask* task) {
  auto node = NewNode(Reply::Type::Nil);
  if (!node) return nullptr;
  return Attach(task, std::move(node));
}

// hiredis frees only the root of a reply (on errors and when the reader is
// freed); children belong to their parent.
void FreeObject(void* obj) { delete static_cast<Node*>(obj); }

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil, FreeObject};

Reply Flatten(Node&& node) {
  Reply out = std::move(node.value);
  out.elements.reserve(node.kids.size());
  for (auto& kid : node.kids) out.elements.push_back(Flatten(std::move(*kid)));
  return out;
}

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
  // Bytes of the reply being read (and of any that follow it) so far.
  size_t pending = 0;
  bool failed = false;
};

ReplyReader::ReplyReader(size_t maxReplyBytes) : state_(std::make_unique<State>()) {
  state_->reader = redisReaderCreateWithFunctions(&kFunctions);
  if (state_->reader == nullptr) throw std::bad_alloc();
  state_->maxReplyBytes = maxReplyBytes;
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

Result<std::unique_ptr<Reply>> ReplyReader::Next() {
  if (state_->failed) return ProtocolError("reader used after an error");
  void* obj = nullptr;
  if (redisReaderGetReply(state_->reader, &obj) != REDIS_OK) {
    state_->failed = true;
    return ProtocolError(state_->reader->errstr);
  }
  if (obj == nullptr) return std::unique_ptr<Reply>();
  std::unique_ptr<Node> root(static_cast<Node*>(obj));
  // What is left in the buffer belongs to later replies.
  state_->pending = state_->reader->len - state_->reader->pos;
  return std::make_unique<Reply>(Flatten(std::move(*root)));
}

}  // namespace hm::redis
