#pragma once
// The application menu and the one handler of chosen menu items (application menu and tray menu).
#include <expected>
#include <functional>
#include <string>

#include "platform/app.h"

namespace quvo {

std::expected<void, std::string> build_app_menu(platform::App& app);

using MenuHandler = std::function<void(platform::App&, const std::string& id)>;
void on_menu_event(platform::App& app, MenuHandler handler);

// What each menu item id does.
void handle_menu_event(platform::App& app, const std::string& id);

}  // namespace quvo
