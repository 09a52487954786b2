#pragma once
// The application menu and the one handler of chosen menu items (application menu and tray menu).
#include <expected>
#include <functional>
#include <string>

#include "platform/app/app.h"
#include "platform/desktop/menu.h"

namespace quvo {

// Builds the application menu and sets it as the application's menu (shown in the main and chat
// windows); the first construction failure is the error.
std::expected<void, std::string> build_app_menu(platform::App& app);

// The menu, in order: seven submenus of action items, separators and standard items.
platform::Menu app_menu_model(const std::string& product);

using MenuHandler = std::function<void(platform::App&, const std::string& id)>;
void on_menu_event(platform::App& app, MenuHandler handler);

// What each menu item id does (application menu and tray menu); any other id does nothing. Main thread.
void handle_menu_event(platform::App& app, const std::string& id);

// Sends "morlu://<page>" as "deep-link" to the focused chat window, else to the main window (shown
// first; the event waits for its page). Callable from any thread.
void navigate(platform::App& app, const std::string& page);

// The tray's "Emergency stop": asks the node to stop on a thread of its own; a stop that does not
// reach the node is logged and shown in a notification, since control may still be on.
void start_tray_stop(platform::App& app);

// The tray's "Turn computer control back on": the proven "resume" on a thread of its own; a failure
// is shown in a notification and the Devices page opens.
void start_tray_resume(platform::App& app);

// Sets the quitting flag, stops the node with the reason "app_quit" and ends with code 0.
[[noreturn]] void quit_app(platform::App& app);

}  // namespace quvo
