#include "shell/shortcuts.h"

#include <cstdlib>

namespace quvo {

// Placeholder until shortcuts land: takes the variable's text as it is.
std::pair<std::string, std::string> read_hotkeys() {
  const char* v = std::getenv("QUVO_QUICK_ASK_HOTKEY");
  std::string quick = (v && *v) ? v : "Control+Alt+Space";
  return {quick, "Control+Alt+Shift+Space"};
}

}  // namespace quvo

namespace quvo {
// Placeholders until global shortcuts land.
void install_global_shortcuts(platform::App&, const std::pair<std::string, std::string>&) {}
void register_shortcuts(platform::App&) {}
}  // namespace quvo
