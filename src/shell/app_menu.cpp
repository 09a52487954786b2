/*
 * Describes the application menu as plain data and installs it. app_menu_model builds seven
 * submenus from three small entry builders. build_app_menu picks the product name and attaches the
 * model to the main and chat windows only. on_menu_event hands the chosen-item handler to the
 * platform layer.
 */
#include "shell/app_menu.h"

#include "platform/desktop/menu.h"

namespace quvo {

platform::Menu app_menu_model(const std::string& product) {
  using platform::MenuEntry;
  using enum platform::StandardItem;
  // The accelerator defaults to empty, so only the items that name a shortcut get one.
  auto action = [](std::string id, std::string text, std::string accelerator = {}) {
    return MenuEntry::action(std::move(id), std::move(text), std::move(accelerator));
  };
  // Only About and Maximize pass a text here; every other standard item is built with an empty
  // one.
  auto standard = [](platform::StandardItem item, std::string text = {}) {
    return MenuEntry::standard_item(item, std::move(text));
  };
  auto separator = [] { return MenuEntry::separator(); };
  return {{
      {product,
       {standard(About, "About " + product), separator(), action("settings", "Settings\u2026", "CmdOrCtrl+,"),
        action("update", "Check for updates"), separator(), standard(Services), standard(Hide), standard(HideOthers),
        separator(), action("quit", "Quit " + product, "CmdOrCtrl+Q")}},
      {"File",
       {action("newwindow", "New Window", "CmdOrCtrl+N"), action("newchat", "New chat", "CmdOrCtrl+Shift+O"),
        action("quickask", "Quick Ask"), separator(), standard(CloseWindow)}},
      {"Edit",
       {standard(Undo), standard(Redo), separator(), standard(Cut), standard(Copy), standard(Paste),
        standard(SelectAll)}},
      {"Go",
       {action("go-chat", "Chat", "CmdOrCtrl+1"), action("go-connections", "Connections", "CmdOrCtrl+2"),
        action("go-payments", "Payments", "CmdOrCtrl+3"), action("go-devices", "Devices", "CmdOrCtrl+4"),
        action("go-settings", "Settings", "CmdOrCtrl+5")}},
      {"View", {action("reload", "Reload", "CmdOrCtrl+R"), standard(FullScreen)}},
      {"Window",
       {standard(Minimize), standard(Maximize, "Zoom"), separator(), standard(BringAllToFront), separator(),
        action("open", "Show " + product)}},
      {"Help", {action("logs", "Open the log folder")}},
  }};
}

std::expected<void, std::string> build_app_menu(platform::App& app) {
  // An empty configured product name falls back to "Quvo AI". The conditional yields a temporary
  // string, and binding it to the const reference keeps it alive for the whole function.
  const std::string& product = app.config().product_name.empty() ? std::string("Quvo AI") : app.config().product_name;
  // The menu bar belongs to the main and chat windows; Quick Ask and the approval sheet stay bare.
  return platform::set_app_menu(app, app_menu_model(product), [](const platform::WebWindow& w) {
    // "win-" is the same prefix is_chat_window uses, so every chat window gets the menu. Any other
    // label, such as Quick Ask, gets none.
    return w.label() == "main" || w.label().starts_with("win-");
  });
}

// The handler is moved into the platform's menu-action hook.
void on_menu_event(platform::App&, MenuHandler handler) { platform::on_menu_action(std::move(handler)); }

}  // namespace quvo
