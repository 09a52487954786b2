/*
 * Ticket lock: lock takes the next ticket and waits until serving equals it; unlock advances
 * serving.
 */
#include "core/state.h"

namespace quvo {

void FairLock::lock() {
  std::unique_lock lock(mutex_);
  const auto ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool FairLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

void FairLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // notify_one could wake a waiter whose ticket is not next and leave the right one asleep.
  cv_.notify_all();
}

}  // namespace quvo
