// A flag that several threads set and read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace hm::agent::runtime {

class AtomicBool {
 public:
  bool Get() const { return flag_.load() != 0; }
  // Stores v; returns whether the flag was set before.
  bool Set(bool v) { return flag_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> flag_{0};
};

// A new cleared flag, to share between the threads that use it.
inline std::shared_ptr<AtomicBool> NewAtomicBool() { return std::make_shared<AtomicBool>(); }

}  // namespace hm::agent::runtime
