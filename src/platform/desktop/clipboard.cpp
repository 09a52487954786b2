/*
 * The write hops to the main thread and blocks until the clipboard is set. The read runs on the
 * calling thread, which has to be the main one.
 */
#include "platform/desktop/clipboard.h"

#include <gtk/gtk.h>

#include "platform/base/gobject_ptr.h"
#include "platform/base/runtime.h"

namespace quvo::platform {

std::expected<void, std::string> write_clipboard_text(const std::string& text) {
  return run_on_main_and_wait([&]() -> std::expected<void, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display to hold the clipboard"));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(std::string("the clipboard is not available"));
    // The length is passed explicitly, so the text need not end in a NUL.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Keep the text available after the program ends, where a clipboard manager runs.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
  });
}

std::optional<std::string> read_clipboard_text() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  // gtk_clipboard_wait_for_text runs a nested main loop until the owner answers, and gives NULL
  // when the clipboard holds no text.
  const GCharPtr text(gtk_clipboard_wait_for_text(clipboard));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

}  // namespace quvo::platform
