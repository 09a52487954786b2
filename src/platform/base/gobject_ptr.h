#pragma once
// Owning pointers for GLib and GObject values. Header-only, so that the bridge's web-process part can
// use it too.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace quvo::platform {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A C++ value handed to GLib together with the notify that frees it: `box` makes the pointer GLib
// holds; `free_boxed<T>` is its GDestroyNotify and `free_boxed_closure<T>` its GClosureNotify.
template <class T>
gpointer box(T value) {
  return new T(std::move(value));
}
template <class T>
void free_boxed(gpointer data) {
  delete static_cast<T*>(data);
}
template <class T>
void free_boxed_closure(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

}  // namespace quvo::platform
