/*
 * Filters, trims and shows the desktop notifications the web client asks for, and turns a tap on
 * one into an in-app navigation. notify first checks the process-wide RecentNotifications list,
 * then whether the chat is on screen, and only then builds the request. The path is validated
 * twice: once when it is attached and again when the tap comes back through
 * handle_notification_action. That second check covers any extra data the action carries.
 */
#include "shell/notifications.h"

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/desktop/notifications.h"
#include "shell/chat_windows.h"
#include "shell/windows.h"

namespace quvo {
namespace {

constexpr auto kRepeatWindow = std::chrono::seconds(5);

}  // namespace

// Called before the on-screen check, so a notification dropped because its chat is on screen still
// counts as recent.
bool RecentNotifications::is_duplicate(std::string_view title, const std::optional<std::string>& body) {
  std::string key(title);
  // The separator keeps title "ab" with body "c" apart from title "a" with body "bc".
  key += '\x01';
  key += body.value_or("");
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) {
    // The age is cut to whole seconds, so an entry 5.9 s old counts as 5 s and is pruned, while
    // one 4.9 s old counts as 4 s and still blocks a repeat.
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.first) >= kRepeatWindow;
  });
  for (const auto& e : entries_)
    if (e.second == key) return true;
  // A repeat is not re-recorded, so the window runs from the first acceptance. Steady repeats
  // therefore get through once every 5 s.
  entries_.emplace_back(now, std::move(key));
  return false;
}

RecentNotifications& recent_notifications() {
  // Allocated and never destroyed, so it stays usable for calls made while the process exits.
  static RecentNotifications* list = new RecentNotifications;
  return *list;
}

std::optional<std::string> validate_app_path(std::string_view path) {
  if (path.size() > 2048) return std::nullopt;
  // The character after "/app" must be one of "/", "?" or "#", or the path must end there. So
  // "/app/chat" and "/app?x=1" pass, while "/apple" and "/application" do not.
  if (path == "/app" || path.starts_with("/app/") || path.starts_with("/app?") || path.starts_with("/app#"))
    return std::string(path);
  return std::nullopt;
}

std::optional<std::string> notification_tap_path(std::string_view action, const Json& path) {
  if (action != "tap" || !path.is_string()) return std::nullopt;
  return validate_app_path(path.get_ref<const std::string&>());
}

bool is_chat_on_screen(const std::optional<std::string>& chat_id, const std::optional<std::string>& focused_chat_key) {
  return chat_id && focused_chat_key && chat_part(*focused_chat_key) == *chat_id;
}

std::expected<void, std::string> notify(platform::App& app, const std::string& title,
                                        const std::optional<std::string>& body,
                                        const std::optional<std::string>& chat_id,
                                        const std::optional<std::string>& path) {
  // A dropped notification still answers success, so the web client cannot tell it from a shown
  // one.
  if (recent_notifications().is_duplicate(title, body)) return {};
  if (chat_id && is_chat_on_screen(chat_id, focused_window_chat(app))) return {};
  platform::NotificationRequest request;
  request.title = std::string(platform::first_chars(title, 120));
  if (body) request.body = std::string(platform::first_chars(*body, 400));
  // A path that fails validation is left out, and the notification is shown without it.
  if (path)
    if (auto valid = validate_app_path(*path)) request.extra = Json{{"path", *valid}};
  request.default_action = "tap";
  return platform::show_notification(std::move(request));
}

void show_host_notification(const std::string& title, const std::string& body) {
  if (auto shown = platform::show_notification({title, body, nullptr, {}}); !shown)
    platform::log_warn("quvo_desktop_lib", "a notification was not shown: " + shown.error());
}

void handle_notification_action(platform::App& app, const std::string& action, const Json& extra) {
  Json path = nullptr;
  if (extra.is_object())
    if (auto it = extra.find("path"); it != extra.end()) path = *it;
  auto open = notification_tap_path(action, path);
  if (!open) return;
  show_main_window(app);
  emit_to_main(app, "notice-open", *open);
}

void register_notification_actions(platform::App& app) {
  // An empty product name falls back to "Quvo AI".
  platform::set_notification_app_name(app.config().product_name.empty() ? "Quvo AI" : app.config().product_name);
  platform::on_notification_action(
      [&app](const platform::NotificationAction& a) { handle_notification_action(app, a.action, a.extra); });
}

}  // namespace quvo
