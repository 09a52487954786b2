#pragma once
// Waiting on the main loop, in tests and benchmarks, for a state they need, with a deadline.
#include <glib.h>

#include <chrono>
#include <functional>

#include "platform/base/main_loop.h"

namespace quvo::test {

using namespace std::chrono_literals;

// Runs the default main loop until `done` holds or `timeout` passes; answers whether `done` held. The
// loop blocks while nothing is due, so what it waits for is handled the moment it comes; a short tick
// wakes it to see a state another thread sets and to keep the deadline.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const platform::LoopSource tick = platform::add_timeout(2ms, [] { return true; });
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Lets the main loop run for `duration`.
inline void pump(std::chrono::milliseconds duration) {
  run_until([] { return false; }, duration);
}

}  // namespace quvo::test
