#pragma once
// Start at login: the desktop starts the installed program with "--minimized" when the user logs in,
// so that it comes up in the tray.
#include <expected>
#include <string>

#include "platform/app/app.h"

namespace quvo {

// Enables start at login for the running program; the autostart facility's error text on failure.
std::expected<void, std::string> enable_autostart(platform::App& app);

// Disables start at login.
std::expected<void, std::string> disable_autostart(platform::App& app);

// Whether start at login is enabled; false when that cannot be told.
bool autostart_enabled(platform::App& app);

}  // namespace quvo
