// Counts heap allocations, so that a benchmark can report them per
// iteration. Include it in exactly one file of a benchmark program: it
// replaces the global operator new and delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// (malloc/free behind new/delete is what this replacement is for.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline std::atomic<int64_t> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
