#pragma once
// The application menu and the one handler of chosen menu items (application menu and tray menu).
#include <expected>
#include <functional>
#include <string>

#include "platform/app.h"
#include "platform/menu.h"

namespace quvo {

// Builds the application menu and sets it as the application's menu (shown in the main and chat
// windows); the first construction failure is the error.
std::expected<void, std::string> build_app_menu(platform::App& app);

// The menu, in order: seven submenus of action items, separators and standard items.
platform::Menu app_menu_model(const std::string& product);

using MenuHandler = std::function<void(platform::App&, const std::string& id)>;
void on_menu_event(platform::App& app, MenuHandler handler);

// What each menu item id does.
void handle_menu_event(platform::App& app, const std::string& id);

// Sets the quitting flag, stops the node with the reason "app_quit" and ends with code 0.
[[noreturn]] void quit_app(platform::App& app);

}  // namespace quvo
