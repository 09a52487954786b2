#pragma once
// The async run time: a fixed worker pool for tasks, an elastic blocking pool for work that blocks
// (dialogs, child processes, sockets, files, the secret store), and one ordered queue to the main
// thread, where every GTK and WebKit call happens.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quvo::platform {

// Runs `fn` on the main thread. Calls posted from one thread run in the order they were posted.
void post_to_main(std::function<void()> fn);

// Records the calling thread as the one that runs the GTK main loop.
void mark_main_thread();

// True on the thread that runs the GTK main loop.
bool on_main_thread();

// Runs `fn` on the main thread and waits for it. On the main thread itself it runs at once.
// Blocking pool jobs use this to show a dialog and wait for the user's answer.
template <class F>
auto run_on_main_and_wait(F&& fn) -> decltype(fn());

// Queues `fn` as a task on the worker pool.
void spawn_task(std::function<void()> fn);

// The worker pool has one thread per core, at least kMinWorkers and at most 8. Tests that must see
// the smallest pool set the count before the first task; later calls change nothing.
inline constexpr unsigned kMinWorkers = 2;
void set_worker_count(unsigned threads);

// The blocking pool grows while every thread is busy, up to this many threads; jobs beyond them wait
// in order for a thread to come free. Real use keeps a handful busy; the cap keeps a page that starts
// many slow jobs from taking the process's threads and descriptors with them.
inline constexpr std::size_t kMaxBlockingThreads = 128;

// The blocking pool's threads now (busy or idle) and its jobs waiting for a thread; for diagnostics
// and tests.
struct BlockingPoolLoad {
  std::size_t threads = 0;
  std::size_t queued = 0;
};
BlockingPoolLoad blocking_pool_load();

// Why a blocking job ended without an outcome.
struct JobFailure {
  uint64_t job = 0;                    // the job's number, unique and positive within the process
  bool cancelled = false;              // dropped unrun because the run time shut down
  std::optional<std::string> message;  // the fault's message, when it had one

  // "task N panicked", "task N panicked with message \"...\"" or "task N was cancelled".
  std::string text() const;
};

template <class T>
using JobOutcome = std::expected<T, JobFailure>;

// Runs `job` on the blocking pool. A fault (exception) inside it is caught at the job's boundary.
// `then` receives the outcome on a worker thread; the caller occupies no thread meanwhile.
template <class T>
void spawn_blocking(std::function<T()> job, std::function<void(JobOutcome<T>)> then);

// Runs `job` on the blocking pool and waits for it from a plain thread (never from the main thread).
template <class T>
JobOutcome<T> block_on(std::function<T()> job);

// Quotes a fault message the way the failure text of a blocking job shows it.
std::string quote_fault_message(const std::string& message);

// ---- implementation details ----
namespace detail {
uint64_t next_job_number();
void run_blocking(std::function<void()> fn);
void run_blocking_and_wait(const std::function<void()>& fn);
bool on_blocking_thread();
void post_to_main_and_wait(const std::function<void()>& fn);
}  // namespace detail

template <class F>
auto run_on_main_and_wait(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  if constexpr (std::is_void_v<R>) {
    detail::post_to_main_and_wait([&] { fn(); });
  } else {
    std::optional<R> result;
    detail::post_to_main_and_wait([&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

template <class T>
void spawn_blocking(std::function<T()> job, std::function<void(JobOutcome<T>)> then) {
  const uint64_t number = detail::next_job_number();
  detail::run_blocking([number, job = std::move(job), then = std::move(then)]() mutable {
    std::optional<JobOutcome<T>> outcome;
    try {
      outcome.emplace(job());
    } catch (const std::exception& e) {
      outcome.emplace(std::unexpected(JobFailure{number, false, std::string(e.what())}));
    } catch (...) {
      outcome.emplace(std::unexpected(JobFailure{number, false, std::nullopt}));
    }
    spawn_task([then = std::move(then), outcome = std::move(*outcome)]() mutable { then(std::move(outcome)); });
  });
}

template <class T>
JobOutcome<T> block_on(std::function<T()> job) {
  const uint64_t number = detail::next_job_number();
  auto run = [&]() -> JobOutcome<T> {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(JobFailure{number, false, std::string(e.what())});
    } catch (...) {
      return std::unexpected(JobFailure{number, false, std::nullopt});
    }
  };
  // A job asked for from the blocking pool is already where it belongs.
  if (detail::on_blocking_thread()) return run();
  std::optional<JobOutcome<T>> outcome;
  detail::run_blocking_and_wait([&] { outcome.emplace(run()); });
  return std::move(*outcome);
}

}  // namespace quvo::platform
