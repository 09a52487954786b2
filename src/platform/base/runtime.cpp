/*
 * Keeps the main thread's identity, posts closures to the GLib default context and runs tasks on
 * two pools. The worker pool has a fixed size for short tasks; the blocking pool grows while all
 * its threads are busy and shrinks when they idle. Both are created on first use and never freed,
 * so their detached threads can use them until the process ends. The *_and_wait helpers block the
 * caller until the posted closure has run.
 */
#include "platform/base/runtime.h"

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/gobject_ptr.h"
#include "platform/base/utf8.h"

namespace quvo::platform {
namespace {

std::atomic<uint64_t> g_job_counter{0};
std::atomic<bool> g_main_known{false};
std::thread::id g_main_thread;
thread_local bool t_blocking_thread = false;

// A fixed set of threads taking closures from one queue.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { loop(); }).detach();
  }
  void push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups; the closure runs outside the lock.
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Threads are added while every thread is busy, up to kMaxBlockingThreads; a thread idle for ten
// seconds ends.
class BlockingPool {
 public:
  void push(std::function<void()> fn) {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      // A thread is added only when queued closures outnumber idle threads: with one idle thread
      // and a second closure queued, a new thread starts.
      if (idle_ < queue_.size() && threads_ < kMaxBlockingThreads) {
        ++threads_;
        spawn = true;
      }
    }
    // A new thread takes work on its own, so only the reuse path needs a notify.
    if (spawn) std::thread([this] { loop(); }).detach();
    else cv_.notify_one();
  }
  BlockingPoolLoad load() {
    std::lock_guard lock(mutex_);
    return {threads_, queue_.size()};
  }

 private:
  void loop() {
    t_blocking_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // idle_ counts waiting threads for push; ten seconds with an empty queue retire this thread.
      bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0, threads_ = 0;
};

std::atomic<unsigned> g_worker_count{0};

WorkerPool& workers() {
  // The count is read once, on first use, so set_worker_count matters only before the first
  // spawn_task. The default is hardware_concurrency capped at 8 and raised to kMinWorkers: 16
  // cores give 8, and an unknown count of 0 gives kMinWorkers.
  static auto* pool =
      new WorkerPool(g_worker_count ? g_worker_count.load()
                                    : std::max(kMinWorkers, std::min(8u, std::thread::hardware_concurrency())));
  return *pool;
}

BlockingPool& blocking() {
  static auto* pool = new BlockingPool();
  return *pool;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

// Hands `fn` to `post` and waits until it has run.
void post_and_wait(void (*post)(std::function<void()>), const std::function<void()>& fn) {
  // This state lives on the caller's stack, which the closure may use because the caller blocks
  // until done; the caller must not be the thread that would run it.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
}

}  // namespace

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
  g_main_known = true;
}

bool on_main_thread() {
  // Before mark_main_thread, the main thread is whichever one owns the default context.
  if (g_main_known) return std::this_thread::get_id() == g_main_thread;
  return g_main_context_is_owner(g_main_context_default());
}

void post_to_main(std::function<void()> fn) {
  // An idle source with one priority keeps posts from any one thread in order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, box(std::move(fn)), free_boxed<std::function<void()>>);
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference; run_posted returns G_SOURCE_REMOVE, so the source runs
  // once and then frees the closure.
  g_source_unref(source);
}

void spawn_task(std::function<void()> fn) { workers().push(std::move(fn)); }

BlockingPoolLoad blocking_pool_load() { return blocking().load(); }

void set_worker_count(unsigned threads) { g_worker_count = std::max(kMinWorkers, threads); }

std::string quote_fault_message(const std::string& raw) {
  std::string message = utf8_lossy(raw);
  std::string out = "\"";
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(message.size());
  const auto* s = reinterpret_cast<const uint8_t*>(message.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    bool escape = c < 0 || u_iscntrl(c) || (!u_isprint(c) && c != ' ') || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    if (escape) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c < 0 ? 0xFFFD : c));
      out += buf;
    } else {
      out.append(message, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  out += "\"";
  return out;
}

std::string JobFailure::text() const {
  std::string out = "task " + std::to_string(job);
  if (cancelled) return out + " was cancelled";
  if (!message) return out + " panicked";
  // For example: task 7 panicked with message "boom".
  return out + " panicked with message " + quote_fault_message(*message);
}

namespace detail {

// Pre-increment makes the first job number 1.
uint64_t next_job_number() { return ++g_job_counter; }

void run_blocking(std::function<void()> fn) { blocking().push(std::move(fn)); }

void post_to_main_and_wait(const std::function<void()>& fn) { post_and_wait(post_to_main, fn); }

void run_blocking_and_wait(const std::function<void()>& fn) { post_and_wait(run_blocking, fn); }

bool on_blocking_thread() { return t_blocking_thread; }

}  // namespace detail
}  // namespace quvo::platform
