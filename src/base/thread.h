// Every thread the agent starts goes through Thread or Go: each is named (the
// name shows in `top -H` and in stacks; the kernel keeps its first 15 bytes)
// and runs on a small stack instead of the default 8 MB reservation. Tasks
// keep large buffers on the heap.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace hm {

// Fits the deepest task (a TLS handshake inside a libcurl transfer, with
// fmt and the logger on top) with a wide margin. Sanitizers enlarge frames
// several times, so their builds get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kThreadStackSize = 2 * 1024 * 1024;
#else
inline constexpr size_t kThreadStackSize = 256 * 1024;
#endif

// A joinable thread, joined by its destructor unless detached.
class Thread {
 public:
  Thread() = default;
  // Starts fn on a new thread called name. An empty name, or a thread the
  // system refuses to create, raises a Fault.
  Thread(std::string_view name, std::function<void()> fn);
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Joinable() const { return started_; }
  // Waits for the thread to end. Joining oneself raises a Fault.
  void Join();
  // Lets the thread run on with nobody waiting for it.
  void Detach();

 private:
  pthread_t id_{};
  bool started_ = false;
};

// Starts fn on a detached thread called name.
void Go(std::string_view name, std::function<void()> fn);
// As Go, but answers false instead of raising when the system refuses a
// thread, for callers that have an error path of their own.
bool TryGo(std::string_view name, std::function<void()> fn);

// The calling thread's name.
std::string CurrentThreadName();

}  // namespace hm
