/*
 * Shows or creates the main window, routes events to windows and handles close requests. Event
 * delivery is always posted to the main thread, so the emit functions can be called from any
 * thread. emit_to_main also holds events in AppState's held_events until main_ready is set.
 * Closing the main window hides it when a tray is present and minimizes it otherwise.
 */
#include "windows.h"

#include "platform/events.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "state.h"

namespace quvo {
namespace {

// App windows are "main" and those whose labels start with "win-"; other windows get no app-wide
// events.
bool is_app_window_label(std::string_view label) { return label == "main" || label.starts_with("win-"); }

}  // namespace

void show_main_window(platform::App& app) {
  if (platform::WebWindow* main = app.window("main")) {
    main->unminimize();
    main->show();
    main->focus();
    return;
  }
  platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.title = "Quvo AI";
  options.width = 1100;
  options.height = 760;
  options.min_width = 720;
  options.min_height = 520;
  options.center = true;
  std::string error;
  if (!app.create_window(options, &error))
    platform::log_error("quvo_desktop_lib::windows", "cannot open the main window: " + error);
}

void emit_to_window(platform::App& app, std::string_view label, std::string_view event, const Json& payload) {
  // The label, event and payload are copied into the task because the caller's views may not
  // outlive it; a window that closes before the task runs is skipped.
  platform::post_to_main([&app, label = std::string(label), event = std::string(event), payload] {
    if (platform::WebWindow* w = app.window(label)) platform::deliver_event(*w, event, payload);
  });
}

void emit_to_main(platform::App& app, std::string_view event, const Json& payload) {
  // Without an AppState nothing is held and the event is sent at once.
  if (auto state = app.try_state<AppState>()) {
    // Testing the flag and holding the event happen under one lock, so window_ready cannot take the
    // list in between.
    std::lock_guard lock(state->held_events.mutex);
    if (!state->main_ready) {
      state->held_events.value.push_back({std::string(event), payload});
      return;
    }
  }
  emit_to_window(app, "main", event, payload);
}

void emit_to_app_windows(platform::App& app, std::string_view event, const Json& payload) {
  platform::post_to_main([&app, event = std::string(event), payload] {
    for (platform::WebWindow* w : app.windows())
      if (is_app_window_label(w->label())) platform::deliver_event(*w, event, payload);
  });
}

void on_window_event(platform::App& app, platform::WebWindow& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  if (window.label() == "main") {
    // Closing the main window never ends the program.
    event.prevent_close = true;
    auto state = app.try_state<AppState>();
    if (state && state->tray_present) window.hide();
    else window.minimize();
  }
}

void restore_chat_windows(platform::App&) {}

}  // namespace quvo
