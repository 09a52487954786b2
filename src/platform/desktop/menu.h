#pragma once
// The application-wide menu bar: submenus of action items, separators and standard items, set once
// and shown in every window the program chooses. Chosen action items reach one application-wide
// callback, which the tray's menu shares.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/app/app.h"

namespace quvo::platform {

// The facility's predefined items; each carries its own text and action.
enum class StandardItem {
  About,
  Services,
  Hide,
  HideOthers,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  FullScreen,
  Minimize,
  Maximize,
  BringAllToFront,
};

struct MenuEntry {
  enum class Kind { Action, Separator, Standard } kind = Kind::Action;
  std::string id;           // action: the key of the menu event
  std::string text;         // action: its text; standard: replaces the standard text when not empty
  std::string accelerator;  // action: e.g. "CmdOrCtrl+Shift+O" (CmdOrCtrl is Control here); may be empty
  StandardItem standard = StandardItem::About;
  bool enabled = true;

  static MenuEntry action(std::string id, std::string text, std::string accelerator = {});
  static MenuEntry separator();
  static MenuEntry standard_item(StandardItem item, std::string text = {});
};

struct Submenu {
  std::string text;
  std::vector<MenuEntry> entries;
  bool enabled = true;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// The GTK key and modifiers of an accelerator text; an error for a text it cannot read.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;  // GdkModifierType bits
};
std::expected<Accelerator, std::string> parse_accelerator(const std::string& text);

// The standard text of a standard item (what it shows when no text is given).
std::string standard_item_text(StandardItem item, const std::string& product_name);

// Checks the menu and sets it as the application's menu: windows for which `shows_menu` answers
// true, those that exist and those created later, get the menu bar. Only once per process.
std::expected<void, std::string> set_app_menu(App& app, Menu menu, std::function<bool(const WebWindow&)> shows_menu);

// The one callback for chosen action items of the application menu and the tray menu. Main thread.
void on_menu_action(std::function<void(App&, const std::string& id)> handler);

// Passes an action id to that callback, as choosing the item does (the tray menu calls this).
void activate_menu_action(App& app, const std::string& id);

// The menu set, for tests and diagnostics.
const Menu* app_menu();

}  // namespace quvo::platform
