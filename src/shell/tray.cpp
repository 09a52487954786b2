#include "shell/tray.h"

namespace quvo {
// The tray is not built yet: report that there is none, so closing the main window minimizes it.
bool create_tray(platform::App&) { return false; }
void refresh_tray(platform::App&, const Snapshot&) {}
}  // namespace quvo
