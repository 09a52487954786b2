#pragma once
// Desktop notifications (org.freedesktop.Notifications through libnotify). libnotify's calls block on
// the notification server, so they all run on one thread of their own with its own main context;
// callers wait for the server's answer only for a short while, and a server that hangs costs the
// caller that short wait once, not the bus's 25 s time-out on every notification.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/json.h"

namespace quvo::platform {

struct NotificationRequest {
  std::string title;
  std::optional<std::string> body;  // plain text; escaped for servers that render markup in bodies
  Json extra = nullptr;             // handed back with the notification's actions
  std::string default_action;       // when not empty: the id reported when the user activates it
};

// What the user did with a notification: the caller's action id and the notification's extra data.
struct NotificationAction {
  std::string action;
  Json extra;
};

// The application name the server shows. Call before the first notification.
void set_notification_app_name(std::string name);

// The one receiver of actions. It runs on the notification thread.
void on_notification_action(std::function<void(const NotificationAction&)> handler);

// The clock that tells how long a notification waited behind a silent server; tests set one of their own.
using NotificationClock = std::function<std::chrono::steady_clock::time_point()>;
void set_notification_clock(NotificationClock clock);

// Shows a notification and waits at most `wait` for the server: its error text, or success. A server
// that has not answered by then counts as success (a late failure is logged), and while it stays
// silent later calls do not wait at all; one that has waited more than 10 s behind it is dropped, not
// shown late. The notification is kept until the server closes it or another server takes over. A NUL
// in the texts is shown as U+FFFD.
std::expected<void, std::string> show_notification(NotificationRequest request,
                                                   std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace quvo::platform
