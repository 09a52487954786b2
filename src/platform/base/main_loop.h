#pragma once
// Idle and timeout callbacks on the main loop whose closures are owned: the closure is freed when the
// source ends, and dropping the handle ends the source. No raw pointer crosses into GLib by hand.
#include <chrono>
#include <functional>

typedef struct _GSource GSource;

namespace quvo::platform {

class LoopSource {
 public:
  LoopSource() = default;
  explicit LoopSource(GSource* source) : source_(source) {}
  LoopSource(LoopSource&& other) noexcept : source_(other.source_) { other.source_ = nullptr; }
  LoopSource& operator=(LoopSource&& other) noexcept;
  LoopSource(const LoopSource&) = delete;
  LoopSource& operator=(const LoopSource&) = delete;
  ~LoopSource() { cancel(); }

  // Ends the source; its closure is freed. Safe from any thread, and after the source ended itself.
  void cancel();
  // Lets the source run on its own until its callback answers false.
  void detach();
  bool active() const;

 private:
  GSource* source_ = nullptr;
};

// Calls `fn` on the main loop every `interval` while it answers true.
[[nodiscard]] LoopSource add_timeout(std::chrono::milliseconds interval, std::function<bool()> fn);
// Calls `fn` on the main loop when it is idle, again while it answers true.
[[nodiscard]] LoopSource add_idle(std::function<bool()> fn);
// Calls `fn` on the main loop whenever `fd` is ready for reading (or hung up), while it answers true.
[[nodiscard]] LoopSource add_read_watch(int fd, std::function<bool()> fn);

}  // namespace quvo::platform
