#pragma once
// The window-state facility: remembers each window's size, position, maximized, visible, decorated
// and full-screen state by label, applies it when a window with that label is created again, and
// writes the store when the event loop ends. Windows whose label is excluded are left alone.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo::platform {

struct WindowStateOptions {
  std::filesystem::path store;        // the JSON file of all windows' states
  std::vector<std::string> excluded;  // labels never saved nor restored
};

// Hooks the facility into the application; call it before any window exists.
void install_window_state(App& app, WindowStateOptions options);

// Captures every open window's state and writes the store now (the end of the loop does this too).
void save_window_state(App& app);

// "<XDG_CONFIG_HOME or ~/.config>/<identifier>/.window-state.json"; none without a home.
std::optional<std::filesystem::path> default_window_state_path(const std::string& identifier);

}  // namespace quvo::platform
