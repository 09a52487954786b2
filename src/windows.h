#pragma once
// The desktop shell's window services: the main window, events to the web client, window events.
#include <string_view>

#include "platform/app.h"
#include "platform/json.h"

namespace quvo {

// Shows, un-minimizes and focuses the main window, or creates it. Failures are logged.
void show_main_window(platform::App& app);

// Sends an event to the main window, or holds it in AppState until the main page is ready.
void emit_to_main(platform::App& app, std::string_view event, const Json& payload);

// Sends an event to every app window ("main" and "win-N").
void emit_to_app_windows(platform::App& app, std::string_view event, const Json& payload);

// Sends an event to the window with this label, if it exists. Callable from any thread.
void emit_to_window(platform::App& app, std::string_view label, std::string_view event, const Json& payload);

// The handler of every event of every window.
void on_window_event(platform::App& app, platform::WebWindow& window, platform::WindowEvent& event);

// Reopens the saved chat windows when the saved reopen flag is on.
void restore_chat_windows(platform::App& app);

}  // namespace quvo
