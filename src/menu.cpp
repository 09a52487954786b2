#include "menu.h"

namespace quvo {
// Placeholders until the application menu and its actions land.
std::expected<void, std::string> build_app_menu(platform::App&) { return {}; }
void on_menu_event(platform::App&, MenuHandler) {}
void handle_menu_event(platform::App&, const std::string&) {}
}  // namespace quvo
