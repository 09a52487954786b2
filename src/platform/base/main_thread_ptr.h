#pragma once
// Owning pointers for GTK and WebKit objects that other threads may hold: the reference is let go on
// the main thread, wherever its last owner ends, since those objects may only be touched there.
#include <glib-object.h>

#include <memory>

#include "platform/base/runtime.h"

namespace quvo::platform {

struct MainThreadUnref {
  void operator()(gpointer p) const {
    if (!p) return;
    if (on_main_thread()) g_object_unref(p);
    else post_to_main([p] { g_object_unref(p); });
  }
};
template <class T>
using MainThreadPtr = std::unique_ptr<T, MainThreadUnref>;

// A shared owner of `object` (whose reference it takes over), for closures that are copied.
template <class T>
std::shared_ptr<T> main_thread_shared(T* object) {
  return std::shared_ptr<T>(object, MainThreadUnref{});
}

}  // namespace quvo::platform
