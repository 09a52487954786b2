#pragma once
// The bodies behind the command table, one function per command, grouped by the file that wires
// them to their subsystem. Each takes the call's injected values and reads its arguments by the keys
// its row declares.
#include "core/commands.h"

namespace quvo::cmd {

// program/utility_commands.cpp: the core's utility commands.
Outcome window_ready(Invocation& inv);
Outcome session_state(Invocation& inv);
Outcome node_control(Invocation& inv);
Outcome copy_text(Invocation& inv);
Outcome open_logs(Invocation& inv);
Outcome open_external(Invocation& inv);
Outcome automation_result(Invocation& inv);
Outcome computer_request_access(Invocation& inv);
Outcome quickask_submit(Invocation& inv);
// program/remove_computer.cpp
Outcome remove_computer(Invocation& inv);

// program/backend_commands.cpp: backend selection.
Outcome app_info(Invocation& inv);
Outcome server_discover(Invocation& inv);
Outcome server_choose(Invocation& inv);

// shell/shell_commands.cpp: windows, notifications, tray, start at login, Quick Ask.
Outcome open_chat_window(Invocation& inv);
Outcome window_set_chat(Invocation& inv);
Outcome window_set_sidebar(Invocation& inv);
Outcome chat_windows(Invocation& inv);
Outcome windows_reopen(Invocation& inv);
Outcome notify(Invocation& inv);
Outcome set_tray_next(Invocation& inv);
Outcome autostart_get(Invocation& inv);
Outcome autostart_set(Invocation& inv);
Outcome quickask_hide(Invocation& inv);
// Hands a trimmed Quick Ask text to the main window (the task step of quickask_submit runs first).
void submit_quick_ask(platform::App& app, const std::string& text);

// secrets/secret_commands.cpp: the web client's secret store.
Outcome secret_get(Invocation& inv);
Outcome secret_set(Invocation& inv);
Outcome secret_delete(Invocation& inv);

// files/file_commands.cpp: file exchange, with the guards of picked files and save targets.
Outcome pick_files(Invocation& inv);
Outcome read_picked(Invocation& inv);
Outcome save_file_target(Invocation& inv);
Outcome save_file(Invocation& inv);

// node/node_commands.cpp: local login and pairing.
Outcome local_login(Invocation& inv);
Outcome pair_start(Invocation& inv);
Outcome pair_cancel(Invocation& inv);
Outcome pair_status(Invocation& inv);

// computer/computer_commands.cpp: computer access (its state, folders, apps, browsers, the runner,
// coding keys, stop and resume).
Outcome computer_state(Invocation& inv);
Json default_computer_state();
Outcome computer_set_app(Invocation& inv);
Outcome computer_allow_all(Invocation& inv);
Outcome computer_set_folder(Invocation& inv);
Outcome computer_add_folder(Invocation& inv);
Outcome computer_remove_folder(Invocation& inv);
Outcome computer_set_approval(Invocation& inv);
Outcome computer_full_access_get(Invocation& inv);
Outcome computer_full_access_set(Invocation& inv);
Outcome computer_set_browser(Invocation& inv);
Outcome runner_status(Invocation& inv);
Outcome runner_set(Invocation& inv);
Outcome runner_set_preferred(Invocation& inv);
Outcome coding_keys(Invocation& inv);
Outcome coding_key_set(Invocation& inv);
Outcome coding_key_clear(Invocation& inv);
Outcome coding_key_check(Invocation& inv);
Outcome factory_bridge(Invocation& inv);
Outcome computer_stop(Invocation& inv);
Outcome computer_resume(Invocation& inv);

// computer/approval_commands.cpp: the approval sheet, the approver key and native confirmation.
Outcome approver_enroll(Invocation& inv);
Outcome approval_current(Invocation& inv);
Outcome approval_decide(Invocation& inv);
Outcome native_approve(Invocation& inv);

// update/update_commands.cpp: self-update.
Outcome update_check(Invocation& inv);
Outcome update_install(Invocation& inv);

}  // namespace quvo::cmd
