#pragma once
// The desktop shell's windows: the main window and the chat windows with their registry entries, the
// window commands of the web client, and the hook that follows every window event. Main thread,
// except where a routine says otherwise. The registry lock is never held while a window is built,
// focused, queried or retitled, an event is sent or the list file is written.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"
#include "platform/base/json.h"
#include "shell/chat_windows.h"
#include "shell/emit.h"

namespace quvo {

// ---- window operations shared by the shell ----

// Un-minimizes, shows and focuses the window.
void focus_window(platform::WebWindow& window);
// The primary monitor's logical size; 1440 x 900 when there is none.
Size primary_monitor_size(platform::App& app);
// Outer position and inner size in logical pixels.
std::optional<Frame> window_frame(const platform::WebWindow& window);
// The focused app window; else the visible app window with the smallest label; else none.
platform::WebWindow* first_visible_app_window(platform::App& app);
// The window whose web process a new window joins: "main" when it exists, else the oldest window.
platform::WebWindow* shared_process_anchor(platform::App& app);

// ---- main and chat windows ----

// Shows, un-minimizes and focuses the main window, or builds it and then reopens the saved chat
// windows that load_chat_windows held. Callable from any thread; a build failure is logged ("cannot
// open the main window: ...").
void show_main_window(platform::App& app);

// Reads the saved chat-window list at start, whether or not a window is shown then: the reopen flag
// and last size take effect at once, the windows to reopen wait for the main window.
void load_chat_windows(platform::App& app);

// Builds the chat window of a registry entry (not focused), or says why it could not.
std::expected<platform::WebWindow*, std::string> build_chat_window(platform::App& app, const Win& win);

// Focuses the window that shows the chat, or opens a new one cascaded from the front app window. A
// caller that itself shows the chat gives it up to the new window. Answers the window's label, or
// "cannot open a window: ..." / "window vanished".
std::expected<std::string, std::string> open_chat_window_inner(platform::App& app, std::optional<std::string> chat_id,
                                                               std::optional<std::string> helper,
                                                               std::optional<std::string> caller);

// Reopens the held saved chat windows without focusing them.
void restore_chat_windows(platform::App& app);

// Opens a new chat window without a chat; a failure is logged.
void new_window_from_menu(platform::App& app);

// ---- commands of the web client (bodies; arguments already typed by the dispatcher) ----

std::expected<std::string, std::string> open_chat_window(platform::App& app, platform::WebWindow& caller,
                                                         std::optional<std::string> chatId,
                                                         std::optional<std::string> helper);
// Null (none) when the chat now belongs to the caller; else the label of the window that already
// shows it, which is focused while the caller keeps its chat and title.
std::optional<std::string> window_set_chat(platform::App& app, platform::WebWindow& caller,
                                           std::optional<std::string> chatId, std::optional<std::string> helper,
                                           std::optional<std::string> title);
void window_set_sidebar(platform::App& app, platform::WebWindow& caller, bool open);
// The open-chat list: [{"chat", "label"}, ...].
Json chat_windows();
// Sets the reopen flag when `on` is given (and saves); answers the flag.
bool windows_reopen(platform::App& app, std::optional<bool> on);

// The chat key of the focused app window, if it shows one.
std::optional<std::string> focused_window_chat(platform::App& app);

// ---- window events ----

// Installs the window-state facility for every window but Quick Ask and the approval sheet, stored in
// ".window-state.json" in the per-user configuration folder of the application.
void install_window_state(platform::App& app);

// The handler of every event of every window: records chat-window frames, forgets closed chat
// windows, keeps "main", Quick Ask and the approval sheet from closing (hidden with a tray; "main"
// minimized without), hides Quick Ask when it loses the focus, and sends "visibility" to app windows.
void on_window_event(platform::App& app, platform::WebWindow& window, platform::WindowEvent& event);

// Stores a chat window's frame; saves the list at most once per 500 ms for frame changes.
void record_window_frame(platform::App& app, platform::WebWindow& window);

// Removes a closed chat window, broadcasts and saves; nothing for "main" or once quitting.
void forget_window(platform::App& app, std::string_view label);

}  // namespace quvo
