#include "platform/base/main_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace quvo::platform {

namespace {

using Closure = std::function<bool()>;

gboolean call(gpointer data) { return (*static_cast<Closure*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }
gboolean call_fd(gint, GIOCondition, gpointer data) { return call(data); }
void free_closure(gpointer data) { std::unique_ptr<Closure>(static_cast<Closure*>(data)); }

LoopSource attach(GSource* source, Closure fn) {
  auto owned = std::make_unique<Closure>(std::move(fn));
  g_source_set_callback(source, call, owned.release(), free_closure);
  g_source_attach(source, g_main_context_default());
  return LoopSource(source);  // keeps the reference g_*_source_new gave
}

}  // namespace

LoopSource& LoopSource::operator=(LoopSource&& other) noexcept {
  if (this != &other) {
    cancel();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void LoopSource::cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

void LoopSource::detach() {
  if (!source_) return;
  g_source_unref(source_);
  source_ = nullptr;
}

bool LoopSource::active() const { return source_ && !g_source_is_destroyed(source_); }

LoopSource add_timeout(std::chrono::milliseconds interval, std::function<bool()> fn) {
  return attach(g_timeout_source_new(static_cast<guint>(interval.count())), std::move(fn));
}

LoopSource add_idle(std::function<bool()> fn) { return attach(g_idle_source_new(), std::move(fn)); }

LoopSource add_read_watch(int fd, std::function<bool()> fn) {
  GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  auto owned = std::make_unique<Closure>(std::move(fn));
  g_source_set_callback(source, G_SOURCE_FUNC(call_fd), owned.release(), free_closure);
  g_source_attach(source, g_main_context_default());
  return LoopSource(source);
}

}  // namespace quvo::platform
