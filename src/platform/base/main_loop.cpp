/*
 * Each closure is moved into a box that GLib holds as the source's callback data, with free_boxed
 * registered to free it when the source is destroyed. The source is attached to the default
 * context, and the reference from its creation is kept in a LoopSource. cancel both destroys the
 * source and drops that reference; detach only drops it.
 */
#include "platform/base/main_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <utility>

#include "platform/base/gobject_ptr.h"

namespace quvo::platform {

namespace {

using Closure = std::function<bool()>;

// True keeps the source; false removes it, and GLib then frees the closure.
gboolean call(gpointer data) { return (*static_cast<Closure*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }
gboolean call_fd(gint, GIOCondition, gpointer data) { return call(data); }

LoopSource attach(GSource* source, GSourceFunc callback, Closure fn) {
  g_source_set_callback(source, callback, box(std::move(fn)), free_boxed<Closure>);
  g_source_attach(source, g_main_context_default());
  return LoopSource(source);  // keeps the reference g_*_source_new gave
}

}  // namespace

// The source this handle held is ended before it takes over the other's.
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

// Only our reference goes, the context's own remains, so the source keeps running until its
// callback answers false.
void LoopSource::detach() {
  if (!source_) return;
  g_source_unref(source_);
  source_ = nullptr;
}

bool LoopSource::active() const { return source_ && !g_source_is_destroyed(source_); }

LoopSource add_timeout(std::chrono::milliseconds interval, std::function<bool()> fn) {
  return attach(g_timeout_source_new(static_cast<guint>(interval.count())), call, std::move(fn));
}

LoopSource add_idle(std::function<bool()> fn) { return attach(g_idle_source_new(), call, std::move(fn)); }

LoopSource add_read_watch(int fd, std::function<bool()> fn) {
  GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  return attach(source, G_SOURCE_FUNC(call_fd), std::move(fn));
}

}  // namespace quvo::platform
