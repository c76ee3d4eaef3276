// One short task per item of a per-request fan-out, all started before any is waited for.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace varnel::manager {

// Runs fn(0) .. fn(n-1), each on a thread of its own, and returns when every one has ended. Each
// call must write only its own result slot. An item whose thread cannot be started runs on the
// calling thread instead, so that no item is skipped.
inline void FanOut(size_t n, const std::function<void(size_t)>& fn) {
  std::vector<std::jthread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      tasks.emplace_back([&fn, i] { fn(i); });
    } catch (const std::system_error&) {
      fn(i);
    }
  }
}

}  // namespace varnel::manager
