#pragma once
// A stop request that a waiting thread cannot miss: the flag is set under the mutex that the waiter
// reads it under, so a stop that comes between the waiter's check and its wait finds the waiter
// already waiting, and wakes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace quvo::node {

class StopFlag {
 public:
  // `after_check` is for tests: it runs in a waiter that holds the lock, between reading the flag
  // and waiting.
  explicit StopFlag(std::function<void()> after_check = {}) : after_check_(std::move(after_check)) {}

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

  // For polling where no wait is involved, such as a request under way.
  bool stopped() const { return stopped_.load(); }

  // Waits `seconds` unless a stop comes first; true when stopped.
  bool wait(double seconds) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      const bool stopped = stopped_.load();
      if (after_check_) after_check_();
      return stopped;
    });
  }

 private:
  std::function<void()> after_check_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace quvo::node
