#pragma once
// The monitors of the default display, in logical pixels (GTK's application pixels). Main thread.
#include <optional>
#include <vector>

namespace quvo::platform {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The primary monitor's geometry; none when the display names no primary monitor.
std::optional<ScreenRect> primary_monitor();

// The primary monitor's work area (less the desktop's panels), else the first monitor's; none
// without a monitor.
std::optional<ScreenRect> primary_workarea();

// Every monitor's geometry.
std::vector<ScreenRect> monitors();

}  // namespace quvo::platform
