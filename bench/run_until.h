#pragma once
// Running the main loop of a benchmark's program until what it waits for has happened.
#include <glib.h>

#include <chrono>
#include <functional>

namespace quvo::bench {

// Iterates the default main context (blocking while nothing is due) until `done` holds; false when
// `timeout` passes first.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

}  // namespace quvo::bench
