// The utility commands that reach into several subsystems: window_ready, session_state, node_control, copy_text,
// open_logs, open_external, automation_result, computer_request_access, and the task step of quickask_submit
// (remove_computer has a file of its own).
#include "program/utility_commands.h"

#include <glib.h>

#include <filesystem>

#include "context/host_files.h"
#include "core/command_bodies.h"
#include "core/state.h"
#include "node/snapshot.h"
#include "node/supervisor.h"
#include "platform/base/regular_file.h"
#include "platform/base/utf8.h"
#include "platform/bridge/events.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/opener.h"
#include "platform/net/url.h"
#include "shell/app_menu.h"

namespace quvo {
namespace fs = std::filesystem;

bool is_allowed_link_scheme(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "mailto";
}

std::expected<void, std::string> check_external_url(platform::App*, std::string_view text) {
  auto link = platform::Url::parse_limited(text);
  if (!link) return std::unexpected(std::string("not a link"));
  if (!is_allowed_link_scheme(link->scheme()))
    return std::unexpected(std::string("That kind of link can't be opened from here."));
  // The parsed link's href is what gets opened, not the text as it was given.
  return platform::open_uri(link->href());
}

fs::path signed_out_marker(const fs::path& data_folder) { return data_folder / host_files::kSignedOutMarker; }

bool is_signed_out(const fs::path& data_folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in the marker's place reads as signed in, even
  // one that points to a regular file; an error while looking also reads as signed in.
  return fs::is_regular_file(fs::symlink_status(signed_out_marker(data_folder), ec));
}

void record_signed_out(const fs::path& data_folder, bool signed_in) {
  const fs::path marker = signed_out_marker(data_folder);
  std::error_code ec;
  if (signed_in) {
    fs::remove(marker, ec);
    return;
  }
  // The folder is created first so that a sign-out on a fresh profile has somewhere to write the
  // marker.
  fs::create_directories(data_folder, ec);
  (void)platform::write_regular_file(marker, "1\n", 0600);
}

namespace cmd {

Outcome window_ready(Invocation& inv) {
  AppState& state = *inv.state;
  std::vector<HeldEvent> held;
  // Only the main window's report releases held events; any window that reports still gets the
  // status below.
  if (inv.window->label() == "main") {
    // Setting the flag and taking the list under one lock: every held event is sent exactly once.
    std::lock_guard lock(state.held_events.mutex);
    state.main_ready = true;
    // Swapping empties the shared list, so a later report from main finds nothing to send again,
    // and delivery happens after the lock is released.
    held.swap(state.held_events.value);
  }
  if (!held.empty()) {
    // If the main window is gone by now, the taken events are dropped.
    if (platform::WebWindow* main = inv.app->window("main"))
      for (const auto& event : held) platform::deliver_event(*main, event.name, event.payload);
  }
  // fan_out_poll emits only on a change, so a window that has just become ready gets the cached
  // snapshot here rather than waiting for the next change.
  const Snapshot snapshot = state.status_cache.copy();
  platform::deliver_event(*inv.window, "node-status", to_json(snapshot));
  return Reply{};
}

Outcome session_state(Invocation& inv) {
  const bool signed_in = inv.flag("signedIn");
  // Without a data folder no marker is kept, but the supervisor is still told below.
  if (!inv.state->data_dir.empty()) record_signed_out(inv.state->data_dir, signed_in);
  if (!signed_in) write_stop_reason(inv.state->node_home.dir, StopReason::SignedOut);
  inv.state->supervisor.send(signed_in ? SupervisorCommand::SignedIn : SupervisorCommand::SignedOut);
  return Reply{};
}

Outcome node_control(Invocation& inv) {
  const std::string& action = inv.text("action");
  SupervisorCommand command;
  // An action other than these three is refused before the supervisor is told anything.
  if (action == "start") command = SupervisorCommand::Start;
  else if (action == "stop") command = SupervisorCommand::Stop;
  else if (action == "restart") command = SupervisorCommand::Restart;
  else return std::unexpected(std::string("unknown action"));
  inv.state->supervisor.send(command);
  return Reply{};
}

Outcome copy_text(Invocation& inv) {
  // Longer text is cut with first_chars to kClipboardLimit (20,000) before it reaches the
  // clipboard.
  auto written = platform::write_clipboard_text(std::string(platform::first_chars(inv.text("text"), kClipboardLimit)));
  if (!written) return std::unexpected(written.error());
  return Reply{};
}

Outcome open_logs(Invocation& inv) {
  // This runs the same path as the menu item, so a folder that fails to open raises the same
  // notification, with the log path in it.
  handle_menu_event(*inv.app, "logs");
  return Reply{};
}

Outcome open_external(Invocation& inv) {
  auto opened = check_external_url(inv.app, inv.text("url"));
  if (!opened) return std::unexpected(opened.error());
  return Reply{};
}

// Answers with an empty reply and does nothing else.
Outcome automation_result(Invocation&) { return Reply{}; }

Outcome computer_request_access(Invocation&) { return Reply{}; }

Outcome quickask_submit(Invocation& inv) {
  // White space is trimmed before the cut to kQuickAskLimit (4,000), so text made only of spaces
  // ends up empty and nothing is submitted.
  std::string text(platform::first_chars(platform::trim_white_space(inv.text("text")), kQuickAskLimit));
  if (text.empty()) return Reply{};
  submit_quick_ask(*inv.app, text);
  return Reply{};
}

}  // namespace cmd
}  // namespace quvo
