/*
 * Keeps a record per window label of geometry and flags in a process-wide store guarded by a
 * mutex. install_window_state reads the JSON file once. It then restores a window's record when
 * its view is created, refreshes the normal geometry on every move or resize, takes a full
 * snapshot on a close request, and writes the file at exit. save_window_state first snapshots the
 * open windows when on the main thread, then hands over to write_store, which copies the map under
 * the lock and does the file work outside it. Excluded labels are skipped by every capture and
 * restore.
 */
#include "platform/app/window_state.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/app/screen.h"
#include "platform/base/file_read.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/base/user_folders.h"

namespace quvo::platform {
namespace {

// The sizes and places of a few windows; a store past this is not ours.
constexpr size_t kStoreLimit = 4u << 20;

struct WindowState {
  // Meaningful only while has_geometry is true; to_json leaves all four keys out otherwise.
  int x = 0, y = 0, width = 0, height = 0;  // the normal (not maximized, not full-screen) geometry
  bool has_geometry = false;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

struct Store {
  // Guards states; options are set once by install_window_state and read without it.
  std::mutex mutex;
  WindowStateOptions options;
  std::map<std::string, WindowState> states;
};

Store& store() {
  // Allocated and never freed, so no destructor order at process end can leave it gone while an
  // exit handler uses it.
  static auto* s = new Store;  // lives as long as the process
  return *s;
}

bool excluded(const std::string& label) {
  const auto& list = store().options.excluded;
  return std::find(list.begin(), list.end(), label) != list.end();
}

Json to_json(const WindowState& s) {
  Json j{{"maximized", s.maximized}, {"visible", s.visible}, {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  if (s.has_geometry) {
    j["x"] = s.x;
    j["y"] = s.y;
    j["width"] = s.width;
    j["height"] = s.height;
  }
  return j;
}

WindowState from_json(const Json& j) {
  WindowState s;
  auto flag = [&](const char* key, bool fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  s.maximized = flag("maximized", false);
  s.visible = flag("visible", true);
  s.decorated = flag("decorated", true);
  s.fullscreen = flag("fullscreen", false);
  const char* keys[] = {"x", "y", "width", "height"};
  int* slots[] = {&s.x, &s.y, &s.width, &s.height};
  // A missing or mistyped flag takes its default; geometry counts only when all four keys are
  // integers, so {"x":10,"y":20,"width":800} gives has_geometry false even though x, y and width
  // were already filled in.
  s.has_geometry = true;
  for (int i = 0; i < 4; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end() || !it->is_number_integer()) {
      s.has_geometry = false;
      break;
    }
    *slots[i] = it->get<int>();
  }
  return s;
}

void load_store() {
  // A missing file, or one past kStoreLimit, gives no text and the store stays empty. It runs from
  // install_window_state before any window exists, so it takes no lock.
  const auto text = read_small_file(store().options.store, kStoreLimit);
  if (!text) return;
  Json j = parse_json(*text);
  if (!j.is_object()) return;  // an unreadable store is the same as none
  for (const auto& [label, value] : j.items())
    if (value.is_object()) store().states[label] = from_json(value);
}

// A window the user cannot reach on the current monitors keeps its size but not its position.
bool on_some_monitor(const WindowState& s) {
  // Two rectangles overlap when each starts before the other ends on both axes: with a monitor at
  // 0,0 1920x1080, a window at x 2000 fails 2000 < 1920, while one at x 1900 of width 800 passes.
  for (const ScreenRect& m : monitors())
    if (s.x < m.x + m.width && s.x + s.width > m.x && s.y < m.y + m.height && s.y + s.height > m.y) return true;
  return false;
}

void remember_geometry(WebWindow& window, WindowState& s) {
  // Skipped while maximized, full-screen or minimized, so the stored size stays the normal one; a
  // zero-size frame leaves has_geometry false.
  if (window.is_maximized() || window.is_fullscreen() || window.is_minimized()) return;
  window.frame(s.x, s.y, s.width, s.height);
  s.has_geometry = s.width > 0 && s.height > 0;
}

void capture(WebWindow& window) {
  if (excluded(window.label())) return;
  std::lock_guard lock(store().mutex);
  // operator[] creates a record for a label seen for the first time.
  WindowState& s = store().states[window.label()];
  remember_geometry(window, s);
  s.maximized = window.is_maximized();
  s.fullscreen = window.is_fullscreen();
  s.decorated = window.is_decorated();
  s.visible = window.is_visible();
}

void restore(WebWindow& window) {
  if (excluded(window.label())) return;
  // Copied under the lock and applied after it is released, so the window calls below run without
  // holding it.
  WindowState s;
  {
    std::lock_guard lock(store().mutex);
    auto it = store().states.find(window.label());
    if (it == store().states.end()) return;
    s = it->second;
  }
  window.set_decorations(s.decorated);
  if (s.has_geometry) {
    int x = 0, y = 0, w = 0, h = 0;
    window.frame(x, y, w, h);
    // Off every monitor, the window keeps its current position from frame() and takes only the
    // saved size.
    if (on_some_monitor(s)) x = s.x, y = s.y;
    window.set_frame(x, y, s.width, s.height);
  }
  // Maximize and full screen come after set_frame, so the saved normal geometry is what the window
  // returns to when they end.
  if (s.maximized) window.maximize();
  if (s.fullscreen) window.set_fullscreen(true);
}

void write_store() {
  Json j = Json::object();
  {
    std::lock_guard lock(store().mutex);
    for (const auto& [label, s] : store().states) j[label] = to_json(s);
  }
  const auto& path = store().options.store;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::string text = j.dump();
  GError* error = nullptr;
  // The file is replaced in one step with mode 0600; a failed create_directories surfaces as this
  // call's error.
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    // Frees the error at the end of the scope, after its message has been logged.
    const GErrorPtr owned(error);
    log_warn(platform_log_target(), std::string("cannot save the window state: ") + error->message);
  }
}

}  // namespace

void install_window_state(App& app, WindowStateOptions options) {
  store().options = std::move(options);
  load_store();
  app.on_view_created([](App&, WebWindow& window) { restore(window); });
  app.add_window_event_observer([](App&, WebWindow& window, WindowEvent& event) {
    switch (event.kind) {
      case WindowEventKind::Moved:
      case WindowEventKind::Resized: {
        if (excluded(window.label())) return;
        std::lock_guard lock(store().mutex);
        remember_geometry(window, store().states[window.label()]);
        break;
      }
      case WindowEventKind::CloseRequested: capture(window); break;
      default: break;
    }
  });
  app.on_exit([](App& app) { save_window_state(app); });
}

void save_window_state(App& app) {
  // With no store path the facility is off: nothing is captured or written.
  if (store().options.store.empty()) return;
  // Off the main thread (an exit asked for by a worker) the windows cannot be queried; what the
  // window events recorded is written as it is.
  if (on_main_thread())
    for (WebWindow* w : app.windows()) capture(*w);
  write_store();
}

std::optional<std::filesystem::path> default_window_state_path(const std::string& identifier) {
  auto base = user_config_home();
  if (!base) return std::nullopt;
  return *base / identifier / ".window-state.json";
}

}  // namespace quvo::platform
