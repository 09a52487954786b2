/*
 * Feeds queued byte ranges to a FileHash on a thread started in the constructor. update queues a
 * range under the mutex, run drains the queue in batches, and finish closes the queue, joins the
 * thread and reads the hash.
 */
#include "platform/update/background_hash.h"

namespace quvo::platform::minisign {

BackgroundHash::BackgroundHash() : thread_([this] { run(); }) {}

BackgroundHash::~BackgroundHash() { stop(); }

void BackgroundHash::stop() {
  {
    std::lock_guard lock(mutex_);
    closed_ = dropped_ = true;
    queued_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundHash::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queued_.empty() || closed_; });
    // After finish sets closed_, run keeps draining until the queue is empty. stop also sets
    // dropped_ and clears the queue, so run returns without hashing what remains.
    if (queued_.empty() || dropped_) return;
    // Everything queued so far is taken at once, so the lock is taken once per batch.
    std::deque<std::string_view> batch;
    batch.swap(queued_);
    lock.unlock();
    for (const std::string_view piece : batch) hash_.update(piece);
    lock.lock();
  }
}

void BackgroundHash::update(std::string_view piece) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(piece);
  }
  changed_.notify_one();
}

std::array<unsigned char, 64> BackgroundHash::finish() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // hash_ is read only after the join, so no lock is needed.
  return hash_.finish();
}

}  // namespace quvo::platform::minisign
