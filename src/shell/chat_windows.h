#pragma once
// The process-wide registry of app windows (the main window and the chat windows "win-N"): which chat
// each shows, its title, sidebar flag and last frame; the numbering and placement of new chat windows;
// and the rules that pick the saved chat windows to reopen. Pure data: nothing here touches a window
// or a file, so every operation may run under the registry lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.h"

namespace quvo {

// A window's geometry in logical pixels: outer position, inner size.
struct Frame {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Frame&) const = default;
};

using Size = std::pair<double, double>;  // width, height

// One app window.
struct Win {
  std::string label;
  std::optional<std::string> chat;  // the chat key of the chat it shows
  std::string title;
  bool sidebar = false;
  std::optional<Frame> frame;
  bool operator==(const Win&) const = default;
};

// The saved chat-window list.
struct Saved {
  bool reopen = true;
  std::vector<Win> windows;
  std::optional<Size> last_size;
  bool operator==(const Saved&) const = default;
};

// One element of the open-chat list; as JSON {"chat", "label"} in this order.
struct OpenChat {
  std::string chat;
  std::string label;
  bool operator==(const OpenChat&) const = default;
};
Json to_json(const std::vector<OpenChat>& chats);

// Chat windows open at once, counted with the saved ones waiting to be reopened. Real use keeps a
// few; every window's page holds requests and answers in the host, so their number is bounded too.
inline constexpr std::size_t kMaxChatWindows = 16;
inline constexpr const char* kTooManyChatWindowsText =
    "Too many chat windows are open (at most 16); close one to open another.";

struct WindowPlan {
  // Full: a new window would pass kMaxChatWindows; nothing was added.
  enum class Kind { Existing, New, Full } kind;
  std::string label;
  bool operator==(const WindowPlan&) const = default;
};

class WindowRegistry {
 public:
  std::optional<Size> last_size;
  std::vector<Win> windows;  // in the order they were added; labels unique
  std::uint32_t last_number = 0;
  // Saved chat windows read at start that wait for the main window to be shown. They are saved with
  // the others, and new windows are numbered after them.
  std::vector<Win> pending;
  // While set (from quit on), the saved list is neither written nor shrunk by closing windows, so the
  // chat windows open at quit are reopened at the next start.
  bool quitting = false;
  // Whether the saved chat windows are reopened at the next start.
  bool reopen = true;

  Win* find(std::string_view label);
  const Win* find_by_chat(std::string_view key) const;
  // Raises last_number for a "win-N" label, replaces any entry with the label, appends the record.
  void register_window(Win win);
  // Holds saved windows until the main window is shown; raises last_number for their labels.
  void hold_pending(std::vector<Win> wins);
  // Takes the held windows whose label and chat no registered window has, as many as the cap on
  // chat windows leaves room for.
  std::vector<Win> take_pending();
  // Existing: the window that shows the key; New: a fresh "win-N" entry holding the key; Full: no
  // window shows the key and no more chat windows may open.
  WindowPlan plan_chat_window(const std::optional<std::string>& key);
  // The chat windows registered now.
  std::size_t chat_window_count() const;
  // The label of another window that already shows the key (nothing changes), or none when the
  // entry took the key (no key clears its chat).
  std::optional<std::string> set_window_chat(std::string_view label, const std::optional<std::string>& key);
  void set_window_title(std::string_view label, std::string_view title);
  void set_window_sidebar(std::string_view label, bool open);
  // For a chat window this also becomes last_size, even without an entry.
  void set_window_frame(std::string_view label, const Frame& frame);
  std::optional<Win> remove_window(std::string_view label);
  // One element per entry with a chat key, in registry order.
  std::vector<OpenChat> open_chats() const;
};

// Exclusive access to the process's one registry, for as long as the value lives.
class RegistryLock {
 public:
  explicit RegistryLock(std::mutex& mutex, WindowRegistry& registry) : lock_(mutex), registry_(registry) {}
  WindowRegistry* operator->() const { return &registry_; }
  WindowRegistry& operator*() const { return registry_; }

 private:
  std::unique_lock<std::mutex> lock_;
  WindowRegistry& registry_;
};
RegistryLock lock_window_registry();

// "chat|helper" with a non-empty helper, else the chat id alone.
std::string chat_key(std::string_view chat, const std::optional<std::string>& helper);
// The text before the first "|".
std::string_view chat_part(std::string_view key);
// "main" and the chat windows ("win-" labels).
bool is_app_window(std::string_view label);
bool is_chat_window(std::string_view label);

// Letters, digits and "-_.~|:" stay; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// The chat window's page: "index.html?win=<label>&sb=<0|1>[&chat=<id>[&helper=<h>]]".
std::string chat_page(const Win& win);

// Fits a size to the monitor: at least 560 x 420, no larger than the monitor.
Size clamp_chat_size(const Size& size, double monitor_w, double monitor_h);
// A window's default inner size fitted to the work area (the monitor less its panels), leaving room
// for the window manager's title bar and borders; never below the window's minimum size.
Size fit_default_size(const Size& wanted, const Size& minimum, double area_w, double area_h);
// Fits a frame to the monitor: at least 560 x 420, no larger than the monitor, inside it.
Frame clamp_chat_frame(const Frame& frame, double monitor_w, double monitor_h);
// The saved chat windows to reopen: "win-" labels only, first of each chat key, at most 12, frames
// clamped; nothing when reopening is off.
std::vector<Win> windows_to_restore(const Saved& saved, double monitor_w, double monitor_h);
// Where a new chat window of size w x h goes: 28 px right and below the anchor's frame, wrapping back
// towards the top left when that would leave the monitor; (80, 80) without an anchor.
std::pair<double, double> cascade_position(const std::optional<Frame>& anchor, double w, double h, double monitor_w,
                                           double monitor_h);

// Argument limits of the window commands: a chat id of 1 to 199 bytes, a helper of at most 199
// bytes, a title cut to 120 characters and dropped when blank.
std::optional<std::string> limit_chat_id(std::optional<std::string> chat_id);
std::optional<std::string> limit_helper(std::optional<std::string> helper);
std::optional<std::string> limit_title(std::optional<std::string> title);

}  // namespace quvo
