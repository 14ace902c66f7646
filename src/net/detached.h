// Small helper threads of the network code that nobody joins.
#pragma once

#include <cstddef>
#include <functional>

namespace hm::net::detail {

// Runs job on a new detached thread named name with a stack of stackSize
// bytes; false when no thread can be had.
bool StartDetached(const char* name, size_t stackSize, std::function<void()> job);

}  // namespace hm::net::detail
