/*
 * Shows a plain desktop notification through libnotify, starting the library once per process
 * under the program's name, or "app" when it has none.
 */
#include "platform/notification.h"

#include <libnotify/notify.h>

#include <mutex>

#include "platform/gobject_ptr.h"

namespace quvo::platform {

void show_notification(const std::string& title, const std::string& body) {
  static std::once_flag init;
  std::call_once(init, [] {
    const char* name = g_get_prgname();
    notify_init(name ? name : "app");
  });
  // notify_init runs only once, so after a failed start every call returns here without trying
  // again.
  if (!notify_is_initted()) return;
  GObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), body.c_str(), nullptr));
  if (note) (void)notify_notification_show(note.get(), nullptr);
}

}  // namespace quvo::platform
