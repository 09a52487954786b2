/*
 * Opens, restores and tracks the shell's web windows: the main window and chat windows that are
 * either placed from a saved frame or cascaded from the front app window, plus the bodies of the
 * web client's window commands and the window-event hook. Chat windows live in a shared registry
 * reached through lock_window_registry. Routines take that lock in short scopes, copy what they
 * need, then build, focus or emit with it released, so several routines lock more than once. A
 * change worth keeping ends with broadcast_chat_windows and save_window_list. load_chat_windows
 * holds saved windows as pending, and show_main_window reopens them only after the main window
 * exists.
 */
#include "shell/windows.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "core/state.h"
#include "platform/app/screen.h"
#include "platform/app/window_state.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "shell/window_list.h"

namespace quvo {
namespace {

// The same target string as the window-list code uses for its warnings.
constexpr std::string_view kTarget = "quvo_desktop_lib::windows";
constexpr const char* kProductTitle = "Quvo AI";
constexpr Size kDefaultChatSize{960, 720};
constexpr Size kMainSize{1100, 760}, kMainMinimum{720, 520}, kChatMinimum{560, 420};
// Minimum gap between list saves caused by moves and resizes; registry frames are still updated on
// every event.
constexpr auto kFrameSaveInterval = std::chrono::milliseconds(500);

// Rounds half away from zero, so 719.5 logical becomes 720.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// A default size that fits the primary monitor's work area with the window's frame.
Size fitted(const Size& wanted, const Size& minimum) {
  // With no work area, or one with a zero or negative side, the wanted size is used unfitted.
  const auto area = platform::primary_workarea();
  if (!area || area->width <= 0 || area->height <= 0) return wanted;
  return fit_default_size(wanted, minimum, area->width, area->height);
}

bool tray_present(platform::App& app) {
  // A missing AppState counts as no tray, so on_window_event then minimizes main rather than
  // hiding it.
  auto state = app.try_state<AppState>();
  return state && state->tray_present;
}

}  // namespace

// New views join the web process of an existing one (WebKit's related views), so an extra window
// costs a view, not a whole web process.
platform::WebWindow* shared_process_anchor(platform::App& app) {
  if (platform::WebWindow* main = app.window("main")) return main;
  auto all = app.windows();
  return all.empty() ? nullptr : all.front();
}

void focus_window(platform::WebWindow& window) {
  window.unminimize();
  window.show();
  window.focus();
}

Size primary_monitor_size(platform::App&) {
  // The App parameter is unused; a monitor reporting a zero or negative side falls back like a
  // missing one.
  if (auto m = platform::primary_monitor(); m && m->width > 0 && m->height > 0)
    return {double(m->width), double(m->height)};
  return {1440, 900};
}

std::optional<Frame> window_frame(const platform::WebWindow& window) {
  // Always yields a frame, built from the integer outer position and inner size.
  int x = 0, y = 0, w = 0, h = 0;
  window.frame(x, y, w, h);
  return Frame{double(x), double(y), double(w), double(h)};
}

platform::WebWindow* first_visible_app_window(platform::App& app) {
  platform::WebWindow* smallest = nullptr;
  for (platform::WebWindow* w : app.windows()) {
    if (!is_app_window(w->label())) continue;
    // A focused app window wins at once, even over a visible one with a smaller label seen
    // earlier. Labels compare as strings, so with a shared prefix a suffix of 10 sorts before 2.
    if (w->has_focus()) return w;
    if (w->is_visible() && (!smallest || w->label() < smallest->label())) smallest = w;
  }
  return smallest;
}

// ---- main and chat windows ----

void show_main_window(platform::App& app) {
  if (!platform::on_main_thread()) {
    // The posted task captures app by reference, so the App must outlive it.
    platform::post_to_main([&app] { show_main_window(app); });
    return;
  }
  // An existing main window is only brought forward; pending chat windows are not restored on this
  // path.
  if (platform::WebWindow* main = app.window("main")) {
    focus_window(*main);
    return;
  }
  // The entry is registered before the window is built.
  lock_window_registry()->register_window(Win{"main", std::nullopt, "", true, std::nullopt});
  platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.title = kProductTitle;
  const auto [width, height] = fitted(kMainSize, kMainMinimum);
  options.width = pixels(width);
  options.height = pixels(height);
  options.min_width = pixels(kMainMinimum.first);
  options.min_height = pixels(kMainMinimum.second);
  options.center = true;
  options.file_drop = false;
  options.related = shared_process_anchor(app);
  const auto main = app.create_window(options);
  if (!main) {
    platform::log_error(kTarget, "cannot open the main window: " + main.error());
    return;
  }
  focus_window(**main);
  // Reached only after main was built; after a failed build the held windows stay pending for a
  // later call.
  restore_chat_windows(app);
}

std::expected<platform::WebWindow*, std::string> build_chat_window(platform::App& app, const Win& win) {
  // Size precedence: the entry's own frame, else the registry's last size, else the default fitted
  // to the work area.
  Size size = fitted(kDefaultChatSize, kChatMinimum);
  if (win.frame) size = {win.frame->w, win.frame->h};
  else if (auto last = lock_window_registry()->last_size) size = *last;
  platform::WindowOptions options;
  options.label = win.label;
  options.url = chat_page(win);
  options.title = win.title.empty() ? kProductTitle : win.title;
  options.width = pixels(size.first);
  options.height = pixels(size.second);
  options.min_width = pixels(kChatMinimum.first);
  options.min_height = pixels(kChatMinimum.second);
  // Only a saved frame gives an explicit position; otherwise the window is centred.
  if (win.frame) {
    options.x = pixels(win.frame->x);
    options.y = pixels(win.frame->y);
  } else {
    options.center = true;
  }
  options.file_drop = false;
  options.related = shared_process_anchor(app);
  return app.create_window(options);
}

std::expected<std::string, std::string> open_chat_window_inner(platform::App& app, std::optional<std::string> chat_id,
                                                               std::optional<std::string> helper,
                                                               std::optional<std::string> caller) {
  // Without a chat id the key stays empty and the plan is for a window with no chat.
  std::optional<std::string> key;
  if (chat_id) key = chat_key(*chat_id, helper);
  // Looked up before the lock is taken, since it queries windows.
  platform::WebWindow* anchor = first_visible_app_window(app);
  WindowPlan plan;
  {
    auto registry = lock_window_registry();
    // The calling window gives up the chat, which moves to a window of its own; it keeps the chat
    // when no new window may open.
    Win* own = key && caller ? registry->find(*caller) : nullptr;
    // The caller drops the chat before planning, so its own entry no longer shows the key when the
    // plan is made; on Full the chat is put back and the caller keeps it.
    const bool moves = own && own->chat == key;
    if (moves) registry->set_window_chat(*caller, std::nullopt);
    plan = registry->plan_chat_window(key);
    if (plan.kind == WindowPlan::Kind::Full) {
      if (moves) registry->set_window_chat(*caller, key);
      return std::unexpected(std::string(kTooManyChatWindowsText));
    }
  }
  if (plan.kind == WindowPlan::Kind::Existing) {
    // An Existing plan returns its label even when no live window carries it.
    if (platform::WebWindow* shown = app.window(plan.label)) focus_window(*shown);
    return plan.label;
  }

  Win entry;
  Size size = fitted(kDefaultChatSize, kChatMinimum);
  {
    auto registry = lock_window_registry();
    // Looked up again under a fresh lock because the lock was released in between; a missing entry
    // fails with "window vanished".
    const Win* planned = registry->find(plan.label);
    if (!planned) return std::unexpected(std::string("window vanished"));
    entry = *planned;
    if (registry->last_size) size = *registry->last_size;
  }
  const auto [mw, mh] = primary_monitor_size(app);
  const std::optional<Frame> anchor_frame = anchor ? window_frame(*anchor) : std::nullopt;
  // With no visible or focused app window the anchor frame is empty, and cascade_position places
  // the window without one.
  const auto [x, y] = cascade_position(anchor_frame, size.first, size.second, mw, mh);
  const Frame frame{x, y, size.first, size.second};
  // Giving the entry an explicit frame makes build_chat_window place it at the cascade position
  // instead of centring it.
  entry.frame = frame;

  const auto built = build_chat_window(app, entry);
  if (!built) {
    // A failed build removes the planned entry, so no registry entry is left without a window.
    lock_window_registry()->remove_window(plan.label);
    return std::unexpected("cannot open a window: " + built.error());
  }
  // The frame is stored only after the build succeeds.
  lock_window_registry()->set_window_frame(plan.label, frame);
  focus_window(**built);
  broadcast_chat_windows(app);
  save_window_list(app);
  return plan.label;
}

void load_chat_windows(platform::App& app) {
  // Without a data folder the registry is left untouched.
  auto path = window_list_path(app);
  if (!path) return;
  const Saved saved = load_saved(*path);
  const auto [mw, mh] = primary_monitor_size(app);
  auto registry = lock_window_registry();
  registry->reopen = saved.reopen;
  // The file may have been edited by hand: its size is fitted to the monitor like its frames.
  if (saved.last_size) registry->last_size = clamp_chat_size(*saved.last_size, mw, mh);
  registry->hold_pending(windows_to_restore(saved, mw, mh));
}

void restore_chat_windows(platform::App& app) {
  // Taking the pending list empties it, so a second call does nothing.
  const std::vector<Win> held = lock_window_registry()->take_pending();
  if (held.empty()) return;
  for (const Win& win : held) {
    // Each window is registered before it is built and removed again when the build fails; the
    // broadcast still runs once afterwards.
    lock_window_registry()->register_window(win);
    if (const auto built = build_chat_window(app, win); !built) {
      platform::log_warn(kTarget, "cannot restore a window: " + built.error());
      lock_window_registry()->remove_window(win.label);
    }
  }
  broadcast_chat_windows(app);
}

void new_window_from_menu(platform::App& app) {
  if (auto opened = open_chat_window_inner(app, std::nullopt, std::nullopt, std::nullopt); !opened)
    platform::log_error(kTarget, opened.error());
}

// ---- commands ----

std::expected<std::string, std::string> open_chat_window(platform::App& app, platform::WebWindow& caller,
                                                         std::optional<std::string> chatId,
                                                         std::optional<std::string> helper) {
  // Chat id and helper are limited before use, and the caller's label lets its chat move to the
  // new window.
  return open_chat_window_inner(app, limit_chat_id(std::move(chatId)), limit_helper(std::move(helper)), caller.label());
}

std::optional<std::string> window_set_chat(platform::App& app, platform::WebWindow& caller,
                                           std::optional<std::string> chatId, std::optional<std::string> helper,
                                           std::optional<std::string> title) {
  const auto chat_id = limit_chat_id(std::move(chatId));
  std::optional<std::string> key;
  // The helper is limited and used only when a chat id survives; without one it is dropped.
  if (chat_id) key = chat_key(*chat_id, limit_helper(std::move(helper)));
  const std::string label = caller.label();
  std::optional<std::string> other;
  {
    auto registry = lock_window_registry();
    // A caller not yet in the registry is added first, with its sidebar flag set only for "main".
    if (!registry->find(label)) registry->register_window(Win{label, std::nullopt, "", label == "main", std::nullopt});
    other = registry->set_window_chat(label, key);
  }
  // When another window already shows the chat, that window is focused and the caller's chat and
  // title stay unchanged, with no broadcast or save.
  if (other) {
    if (platform::WebWindow* shown = app.window(*other)) focus_window(*shown);
    return other;
  }
  const auto kept_title = limit_title(std::move(title));
  // An empty or missing title is stored as "" while the window itself shows the product title.
  lock_window_registry()->set_window_title(label, kept_title.value_or(""));
  caller.set_title(kept_title.value_or(kProductTitle));
  broadcast_chat_windows(app);
  save_window_list(app);
  return std::nullopt;
}

void window_set_sidebar(platform::App& app, platform::WebWindow& caller, bool open) {
  // Only saved: the sidebar state is not broadcast to the other windows.
  lock_window_registry()->set_window_sidebar(caller.label(), open);
  save_window_list(app);
}

Json chat_windows() { return to_json(lock_window_registry()->open_chats()); }

bool windows_reopen(platform::App& app, std::optional<bool> on) {
  if (on) {
    // With no value given, the flag is only read, and nothing is saved.
    lock_window_registry()->reopen = *on;
    save_window_list(app);
  }
  return lock_window_registry()->reopen;
}

std::optional<std::string> focused_window_chat(platform::App& app) {
  for (platform::WebWindow* w : app.windows()) {
    // The first focused app window decides; the lock is taken only for that one lookup.
    if (!is_app_window(w->label()) || !w->has_focus()) continue;
    auto registry = lock_window_registry();
    const Win* entry = registry->find(w->label());
    return entry ? entry->chat : std::nullopt;
  }
  return std::nullopt;
}

// ---- window events ----

void install_window_state(platform::App& app) {
  if (auto path = platform::default_window_state_path(app.config().identifier))
    platform::install_window_state(app, {*path, {"quickask", "approval"}});
}

void record_window_frame(platform::App& app, platform::WebWindow& window) {
  const std::string label = window.label();
  if (!is_chat_window(label)) return;
  // Minimized and fullscreen frames are skipped so they do not replace the last normal frame.
  if (window.is_minimized() || window.is_fullscreen()) return;
  platform::WebWindow* current = app.window(label);
  if (!current) return;
  const auto frame = window_frame(*current);
  if (!frame) return;
  lock_window_registry()->set_window_frame(label, *frame);

  // One throttle shared by every chat window. With events at 0, 300 and 700 ms the list is saved
  // at 0 and 700; a skipped frame reaches the file with the next save.
  static std::mutex save_mutex;
  static std::optional<std::chrono::steady_clock::time_point> last_save;
  {
    std::lock_guard lock(save_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (last_save && now - *last_save <= kFrameSaveInterval) return;
    last_save = now;
  }
  save_window_list(app);
}

void forget_window(platform::App& app, std::string_view label) {
  // "main" is never removed from the registry.
  if (label == "main") return;
  {
    auto registry = lock_window_registry();
    // Once quitting, or when nothing was removed, there is no broadcast or save.
    if (registry->quitting || !registry->remove_window(label)) return;
  }
  broadcast_chat_windows(app);
  save_window_list(app);
}

void on_window_event(platform::App& app, platform::WebWindow& window, platform::WindowEvent& event) {
  using Kind = platform::WindowEventKind;
  const std::string label = window.label();
  switch (event.kind) {
    case Kind::Moved:
    case Kind::Resized: record_window_frame(app, window); break;
    case Kind::CloseRequested:
      // Chat windows close normally and leave the registry; every other window has its close
      // cancelled.
      if (is_chat_window(label)) {
        forget_window(app, label);
        break;
      }
      // The main window, Quick Ask and the approval sheet stay; closing only puts them away.
      event.prevent_close = true;
      if (!tray_present(app) && label == "main") window.minimize();
      else window.hide();
      break;
    case Kind::Destroyed:
      if (is_chat_window(label)) forget_window(app, label);
      break;
    case Kind::Focused:
      // Quick Ask hides as soon as it loses the focus; app windows also receive the focus flag as
      // "visibility".
      if (label == "quickask" && !event.focused) window.hide();
      if (is_app_window(label)) emit_to_window(app, label, "visibility", event.focused);
      break;
  }
}

}  // namespace quvo
