#pragma once
// The names of the host's own commands, in the order the dispatcher compares them. The build-time
// permission generator reads this list too, so a command and its permissions cannot drift apart.
#include <array>
#include <string_view>

namespace quvo {

inline constexpr std::array<std::string_view, 60> kCommandNames = {
    "app_info",
    "server_discover",
    "server_choose",
    "window_ready",
    "open_chat_window",
    "window_set_chat",
    "window_set_sidebar",
    "chat_windows",
    "windows_reopen",
    "session_state",
    "secret_get",
    "secret_set",
    "secret_delete",
    "pick_files",
    "read_picked",
    "open_external",
    "save_file_target",
    "save_file",
    "local_login",
    "notify",
    "automation_result",
    "copy_text",
    "native_approve",
    "computer_state",
    "computer_set_app",
    "computer_allow_all",
    "computer_set_folder",
    "computer_add_folder",
    "computer_remove_folder",
    "computer_set_approval",
    "computer_full_access_get",
    "computer_full_access_set",
    "computer_set_browser",
    "runner_status",
    "runner_set",
    "runner_set_preferred",
    "coding_keys",
    "coding_key_set",
    "coding_key_clear",
    "coding_key_check",
    "factory_bridge",
    "computer_stop",
    "computer_resume",
    "approver_enroll",
    "computer_request_access",
    "pair_start",
    "pair_cancel",
    "pair_status",
    "remove_computer",
    "node_control",
    "autostart_get",
    "autostart_set",
    "update_check",
    "update_install",
    "open_logs",
    "quickask_submit",
    "quickask_hide",
    "approval_current",
    "approval_decide",
    "set_tray_next",
};

// A name listed twice would leave one of its rows unreachable and its permissions ambiguous.
static_assert(
    [] {
      for (std::size_t i = 0; i < kCommandNames.size(); ++i)
        for (std::size_t j = i + 1; j < kCommandNames.size(); ++j)
          if (kCommandNames[i] == kCommandNames[j]) return false;
      return true;
    }(),
    "every command name is listed once");

}  // namespace quvo
