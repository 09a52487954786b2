#pragma once
// Desktop notifications that the web client asks for (command notify): repeats within 5 s and
// notifications about the chat on screen are dropped, title and body are cut, and an in-app path rides
// along so that a tap opens it in the main window ("notice-open").
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo {

// The notifications accepted in the last 5 s, by title and body.
class RecentNotifications {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RecentNotifications(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // True when the same title and body (a missing body counts as empty) were accepted less than 5 whole
  // seconds ago; otherwise records them and answers false.
  bool is_duplicate(std::string_view title, const std::optional<std::string>& body);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> entries_;
};

// The process's list.
RecentNotifications& recent_notifications();

// The path when it is "/app" or begins with "/app/", "/app?" or "/app#" and has at most 2048 bytes.
std::optional<std::string> validate_app_path(std::string_view path);

// The in-app path a notification action opens: only for the action "tap" with a string path.
std::optional<std::string> notification_tap_path(std::string_view action, const Json& path);

// Whether a notification about `chat_id` concerns the chat the focused app window shows.
bool is_chat_on_screen(const std::optional<std::string>& chat_id, const std::optional<std::string>& focused_chat_key);

// The command body: filters, cuts the title to 120 and the body to 400 characters, attaches a valid
// path, and shows it; the notification service's error text when it cannot be shown.
std::expected<void, std::string> notify(platform::App& app, const std::string& title,
                                        const std::optional<std::string>& body,
                                        const std::optional<std::string>& chat_id,
                                        const std::optional<std::string>& path);

// A notification of the host's own, without the filters; a failure is logged.
void show_host_notification(const std::string& title, const std::string& body);

// A tap on a notification with a valid path shows the main window and sends it "notice-open".
void handle_notification_action(platform::App& app, const std::string& action, const Json& extra);

// Names the application to the notification service and registers handle_notification_action.
void register_notification_actions(platform::App& app);

}  // namespace quvo
