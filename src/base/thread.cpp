#include "base/thread.h"

#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace hm {

namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* Trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  std::function<void()> fn = std::move(start->fn);
  // Frees the name and the emptied function now, so that a long-running fn does not keep them
  // allocated.
  start.reset();
  fn();
  return nullptr;
}

// The new thread's id, or the error number of pthread_create.
std::expected<pthread_t, int> TrySpawn(std::string_view name, std::function<void()> fn) {
  if (name.empty()) throw Fault("thread started without a name");
  // Linux refuses longer names outright instead of cutting them: "metrics-collector" becomes
  // "metrics-collect".
  std::string shortName(name.substr(0, 15));
  auto start = std::make_unique<Start>(Start{shortName, std::move(fn)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_t id;
  int rc = pthread_create(&id, &attr, Trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  // Named from both sides: here so the name shows as soon as this returns,
  // in the thread so it holds before its first line of work.
  start.release();  // owned by the new thread now
  pthread_setname_np(id, shortName.c_str());
  return id;
}

pthread_t Spawn(std::string_view name, std::function<void()> fn) {
  auto id = TrySpawn(name, std::move(fn));
  if (!id) throw Fault("cannot start thread " + std::string(name) + ": " + std::strerror(id.error()));
  return *id;
}

}  // namespace

Thread::Thread(std::string_view name, std::function<void()> fn)
    : id_(Spawn(name, std::move(fn))), started_(true) {}

Thread::~Thread() {
  if (started_) pthread_join(id_, nullptr);
}

Thread::Thread(Thread&& other) noexcept : id_(other.id_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined first, since overwriting id_ would lose its only handle;
    // the assignment can therefore block.
    if (started_) pthread_join(id_, nullptr);
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void Thread::Join() {
  if (!started_) return;
  // Tested before started_ is cleared, so after the Fault the object still owns its thread.
  if (pthread_equal(id_, pthread_self())) throw Fault("thread joins itself");
  started_ = false;
  pthread_join(id_, nullptr);
}

void Thread::Detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(id_);
}

void Go(std::string_view name, std::function<void()> fn) { pthread_detach(Spawn(name, std::move(fn))); }

bool TryGo(std::string_view name, std::function<void()> fn) {
  auto id = TrySpawn(name, std::move(fn));
  if (id) pthread_detach(*id);
  return id.has_value();
}

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace hm
