/*
 * Reads the two global shortcut texts, keeps their parsed forms in a process-wide handler, and
 * registers them with the platform. register_shortcuts parses the texts from read_hotkeys again
 * for registration. The callback it installs, though, compares each fired shortcut with the copies
 * stored by install_global_shortcuts. Until install_global_shortcuts has run, both copies are none
 * and no shortcut does anything. The mutex guards only those two copies.
 */
#include "shell/shortcuts.h"

#include <cstdlib>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "shell/quickask.h"
#include "shell/windows.h"

namespace quvo {
namespace {

constexpr std::string_view kTarget = "quvo_desktop_lib";

struct Handler {
  std::mutex mutex;
  std::optional<platform::Shortcut> quick_ask, open;
};
Handler& handler() {
  // Allocated and never destroyed, so a callback that fires during exit still finds it.
  static Handler* h = new Handler;
  return *h;
}

}  // namespace

std::pair<std::string, std::string> read_hotkeys() {
  const char* v = std::getenv("QUVO_QUICK_ASK_HOTKEY");
  std::string quick = "Control+Alt+Space";
  // The variable is taken only when it is valid UTF-8 and parses as a shortcut; anything else
  // keeps the default silently. The open shortcut cannot be changed.
  if (v && platform::utf8_valid(v) && platform::parse_shortcut(v)) quick = v;
  return {quick, "Control+Alt+Shift+Space"};
}

void install_global_shortcuts(platform::App&, const std::pair<std::string, std::string>& hotkeys) {
  std::lock_guard lock(handler().mutex);
  // A text that does not parse stores none, which matches no fired shortcut.
  handler().quick_ask = platform::parse_shortcut(hotkeys.first);
  handler().open = platform::parse_shortcut(hotkeys.second);
}

void handle_global_shortcut(platform::App& app, const std::optional<platform::Shortcut>& quick_ask,
                            const std::optional<platform::Shortcut>& open, const platform::Shortcut& fired,
                            platform::KeyState state) {
  if (state != platform::KeyState::Pressed) return;
  // Quick Ask is tested first, so if both shortcuts are equal, a press only toggles Quick Ask.
  if (quick_ask && fired == *quick_ask) toggle_quick_ask(app);
  else if (open && fired == *open) show_main_window(app);
}

void register_shortcuts(platform::App& app) {
  if (!platform::global_shortcuts_available()) {
    platform::log_warn(kTarget, "global shortcuts are not available on Wayland");
    return;
  }
  const auto [quick, open] = read_hotkeys();
  // A bad text skips only its own shortcut; the other one is still registered.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"Quick Ask", quick}, {"open", open}}) {
    auto shortcut = platform::parse_shortcut(text);
    if (!shortcut) {
      platform::log_warn(kTarget, "bad " + name + " shortcut");
      continue;
    }
    auto registered = platform::register_global_shortcut(
        *shortcut, [&app](const platform::Shortcut& fired, platform::KeyState state) {
          // The stored shortcuts are copied under the lock and handled after it is released, so
          // window work never runs with the mutex held.
          std::optional<platform::Shortcut> quick_ask, open;
          {
            std::lock_guard lock(handler().mutex);
            quick_ask = handler().quick_ask;
            open = handler().open;
          }
          handle_global_shortcut(app, quick_ask, open, fired, state);
        });
    if (!registered) platform::log_warn(kTarget, "could not register the " + name + " shortcut: " + registered.error());
  }
}

}  // namespace quvo
