/*
 * Keeps one process-wide menu and turns it into a GTK menu bar packed above each chosen window's
 * web view. set_app_menu checks the whole menu before storing it in the shared MenuState, attaches
 * it to existing windows and hooks view creation for later ones. attach_menu, build_bar and
 * on_item_activate all read that state. Action items go through activate_menu_action to the single
 * handler from on_menu_action, while standard items run editing, window or about actions on the
 * window whose bar holds them. parse_accelerator turns accelerator texts into GDK key values and
 * modifier masks, both to check them and to bind them.
 */
#include "platform/desktop/menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/base/gobject_ptr.h"
#include "platform/base/text.h"

namespace quvo::platform {
namespace {

// A non-null app marks the menu as set. set_app_menu stores app, menu and shows_menu together,
// while on_menu_action sets handler on its own, before or after.
struct MenuState {
  App* app = nullptr;
  Menu menu;
  std::function<bool(const WebWindow&)> shows_menu;
  std::function<void(App&, const std::string&)> handler;
};

MenuState& menu_state() {
  static auto* state = new MenuState();  // lives until the process ends
  return *state;
}

// What a standard item does in the window whose menu bar holds it.
void run_standard(StandardItem item, WebWindow& window) {
  GtkWindow* w = window.gtk_window();
  WebKitWebView* view = window.web_view();
  // Services, HideOthers and BringAllToFront do nothing here; build_bar never shows them.
  switch (item) {
    case StandardItem::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), g_get_application_name());
      gtk_window_set_transient_for(GTK_WINDOW(about), w);
      // gtk_dialog_run blocks in a nested main loop until the dialog is answered, so the dialog is
      // destroyed only after it has closed.
      gtk_dialog_run(GTK_DIALOG(about));
      gtk_widget_destroy(about);
      break;
    }
    case StandardItem::Hide: window.hide(); break;
    case StandardItem::CloseWindow: window.close(); break;
    // Editing commands act on the view's current focus and selection.
    case StandardItem::Undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::Redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::Cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::Copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::Paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::SelectAll:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case StandardItem::FullScreen: {
      // An unrealised window has no GdkWindow and is therefore made full screen.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w);
      else gtk_window_fullscreen(w);
      break;
    }
    case StandardItem::Minimize: window.minimize(); break;
    case StandardItem::Maximize:
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      break;
    case StandardItem::Services:
    case StandardItem::HideOthers:
    case StandardItem::BringAllToFront: break;
  }
}

// Kinds that have no meaning on this desktop are not shown.
bool shown_here(StandardItem item) {
  return item != StandardItem::Services && item != StandardItem::HideOthers && item != StandardItem::BringAllToFront;
}

// Bound to one GTK menu item and freed with that item's signal connection; window is the window
// whose bar holds the item and is used only by standard items.
struct ItemData {
  std::string id;
  bool is_standard = false;
  StandardItem standard = StandardItem::About;
  WebWindow* window = nullptr;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  MenuState& s = menu_state();
  if (item->is_standard) {
    // A standard item acts only after the menu is set, and only while the app still maps this
    // window's view to the same window.
    if (s.app && s.app->window_of_view(item->window->web_view()) == item->window)
      run_standard(item->standard, *item->window);
    return;
  }
  // Action items take the same path as the tray menu's items.
  if (s.app) activate_menu_action(*s.app, item->id);
}

GtkWidget* build_bar(const Menu& menu, WebWindow& window, GtkAccelGroup* accels) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accels);
    // Separators never stand first, last or twice in a row once unsupported items are left out.
    bool pending_separator = false, any = false;
    for (const auto& entry : sub.entries) {
      if (entry.kind == MenuEntry::Kind::Separator) {
        pending_separator = any;
        continue;
      }
      // A hidden standard item is skipped before the pending separator is used, so a separator
      // before it carries over to the next shown item.
      if (entry.kind == MenuEntry::Kind::Standard && !shown_here(entry.standard)) continue;
      if (pending_separator) gtk_menu_shell_append(GTK_MENU_SHELL(list), gtk_separator_menu_item_new());
      pending_separator = false;
      any = true;
      const bool standard = entry.kind == MenuEntry::Kind::Standard;
      // A standard item with no text takes its standard text, built with the application name, or
      // with an empty name when none is set.
      const std::string text =
          standard && entry.text.empty()
              ? standard_item_text(entry.standard, g_get_application_name() ? g_get_application_name() : "")
              : entry.text;
      GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      // The ItemData passed here is released by free_boxed_closure<ItemData> when the connection
      // is destroyed.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                            box(ItemData{entry.id, standard, entry.standard, &window}), free_boxed_closure<ItemData>,
                            GConnectFlags(0));
      if (!entry.accelerator.empty()) {
        // An accelerator that does not parse is left off without an error; set_app_menu checked
        // only the accelerators of action items.
        if (auto acc = parse_accelerator(entry.accelerator))
          gtk_widget_add_accelerator(item, "activate", accels, acc->key, static_cast<GdkModifierType>(acc->modifiers),
                                     GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(list), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    // A disabled submenu greys out its title and leaves its items' own states as they are.
    gtk_widget_set_sensitive(top, sub.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// Puts the menu bar above the window's web view.
void attach_menu(WebWindow& window) {
  MenuState& s = menu_state();
  // With no answer function, or one that answers false, the window gets no bar.
  if (!s.shows_menu || !s.shows_menu(window)) return;
  GtkWindow* w = window.gtk_window();
  GtkWidget* view = GTK_WIDGET(window.web_view());
  // Only a window whose direct child is the web view is changed, so a window that already has the
  // bar, or one with another layout, is left alone.
  if (!w || gtk_widget_get_parent(view) != GTK_WIDGET(w)) return;
  // GObjectPtr owns the new group's first reference; the window keeps the group through its own
  // reference.
  const GObjectPtr<GtkAccelGroup> accels(gtk_accel_group_new());
  gtk_window_add_accel_group(w, accels.get());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = build_bar(s.menu, window, accels.get());
  // The view is held while it moves from the window into the box.
  const GObjectPtr<GtkWidget> held(GTK_WIDGET(g_object_ref(view)));
  // Removing the view drops the window's reference to it, which without the extra reference above
  // could be the last one.
  gtk_container_remove(GTK_CONTAINER(w), view);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w), box);
  gtk_widget_show_all(box);
}

}  // namespace

// enabled stays true; set_app_menu later requires a non-empty id for every action.
MenuEntry MenuEntry::action(std::string id, std::string text, std::string accelerator) {
  MenuEntry e;
  e.kind = Kind::Action;
  e.id = std::move(id);
  e.text = std::move(text);
  e.accelerator = std::move(accelerator);
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::standard_item(StandardItem item, std::string text) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.standard = item;
  e.text = std::move(text);
  return e;
}

std::expected<Accelerator, std::string> parse_accelerator(const std::string& text) {
  Accelerator acc;
  std::string rest = text;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "+" as the key itself ("Ctrl++") stays a key.
  while (start < rest.size()) {
    // Searching from start + 1 keeps a "+" that begins a part: in "Ctrl++" the search splits at 4,
    // giving "Ctrl", then finds nothing from 6 and takes "+".
    auto plus = rest.find('+', start + 1);
    if (plus == std::string::npos) plus = rest.size();
    parts.push_back(rest.substr(start, plus - start));
    start = plus + 1;
  }
  // Only an empty text yields no parts.
  if (parts.empty()) return std::unexpected("empty accelerator");
  // Every part but the last must be a modifier. Cmd and Command give Control here, unlike
  // parse_shortcut, which reads them as Super.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = ascii_lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" || m == "command")
      acc.modifiers |= GDK_CONTROL_MASK;
    else if (m == "shift") acc.modifiers |= GDK_SHIFT_MASK;
    else if (m == "alt" || m == "option") acc.modifiers |= GDK_MOD1_MASK;
    else if (m == "super" || m == "meta") acc.modifiers |= GDK_SUPER_MASK;
    else return std::unexpected("unknown modifier in accelerator " + text);
  }
  const std::string& key = parts.back();
  // A single character is lowercased and read as a Unicode key value, so "O" binds the same key as
  // "o"; a longer text is read as a GDK key name such as "F5".
  if (key.size() == 1) {
    acc.key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(key[0])));
  } else {
    acc.key = gdk_keyval_from_name(key.c_str());
  }
  // Both 0 and VoidSymbol mean that the key was not recognised.
  if (acc.key == 0 || acc.key == GDK_KEY_VoidSymbol) return std::unexpected("unknown key in accelerator " + text);
  return acc;
}

// Only About and Hide put the product name after their word.
std::string standard_item_text(StandardItem item, const std::string& product) {
  switch (item) {
    case StandardItem::About: return "About " + product;
    case StandardItem::Services: return "Services";
    case StandardItem::Hide: return "Hide " + product;
    case StandardItem::HideOthers: return "Hide Others";
    case StandardItem::CloseWindow: return "Close Window";
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::SelectAll: return "Select All";
    case StandardItem::FullScreen: return "Toggle Full Screen";
    case StandardItem::Minimize: return "Minimize";
    case StandardItem::Maximize: return "Maximize";
    case StandardItem::BringAllToFront: return "Bring All to Front";
  }
  // Reached only for a value outside the enumeration.
  return {};
}

std::expected<void, std::string> set_app_menu(App& app, Menu menu, std::function<bool(const WebWindow&)> shows_menu) {
  MenuState& s = menu_state();
  // Once set, the menu stays; a call that fails its checks sets nothing, and it may be made again.
  if (s.app) return std::unexpected(std::string("the application menu is already set"));
  // Every check runs before any state changes: submenus need text, action items need an id, and
  // their accelerators must parse. Separators and standard items are not checked.
  for (const auto& sub : menu.submenus) {
    if (sub.text.empty()) return std::unexpected(std::string("a submenu has no text"));
    for (const auto& entry : sub.entries) {
      if (entry.kind != MenuEntry::Kind::Action) continue;
      if (entry.id.empty()) return std::unexpected("the menu item \"" + entry.text + "\" has no id");
      if (!entry.accelerator.empty())
        if (auto acc = parse_accelerator(entry.accelerator); !acc) return std::unexpected(acc.error());
    }
  }
  s.app = &app;
  s.menu = std::move(menu);
  s.shows_menu = std::move(shows_menu);
  // Existing windows get the bar now and later ones get it from the view-created callback;
  // attach_menu skips any window that already has it.
  for (WebWindow* w : app.windows()) attach_menu(*w);
  app.on_view_created([](App&, WebWindow& window) { attach_menu(window); });
  return {};
}

void on_menu_action(std::function<void(App&, const std::string&)> handler) {
  // Replaces any earlier handler.
  menu_state().handler = std::move(handler);
}

void activate_menu_action(App& app, const std::string& id) {
  // With no handler set, the id is dropped.
  if (menu_state().handler) menu_state().handler(app, id);
}

// Null until set_app_menu succeeds.
const Menu* app_menu() { return menu_state().app ? &menu_state().menu : nullptr; }

}  // namespace quvo::platform
