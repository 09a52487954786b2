// The command table: one row per host command, in the order the names are compared.
#include <utility>

#include "core/cmds.h"
#include "core/cmds_bodies.h"
#include "core/command_names.h"

namespace quvo {
namespace {

using enum ArgKind;
using enum Mode;
// Short aliases for the Inject values that fill each row's second column.
constexpr Inject kApp = Inject::App, kWindow = Inject::Window, kState = Inject::State, kRaw = Inject::RawRequest;

// Fixed answers used as the sixth field of the runner_status row (null) and the
// computer_full_access_get row (false); neither looks at anything, so the same value comes back
// every time.
Json job_failed_null() { return nullptr; }
Json job_failed_false() { return false; }

// Each row gives the command name, its Inject values, its named arguments with their kinds, the
// mode and the body; three rows add a sixth field. The position of every row is fixed by
// kCommandNames: a new command must go into both lists at the same index, or the first call to
// rows() aborts.
std::vector<CommandSpec> build_table() {
  return {
      {"app_info", {kApp, kState}, {}, M, cmd::app_info},
      {"server_discover", {}, {{"server", Text}}, T, cmd::server_discover},
      {"server_choose", {kApp}, {{"server", OptServerChoice}}, T, cmd::server_choose},
      {"window_ready", {kApp, kWindow, kState}, {}, M, cmd::window_ready},
      {"open_chat_window", {kApp, kWindow}, {{"chatId", OptText}, {"helper", OptText}}, M, cmd::open_chat_window},
      {"window_set_chat", {kApp, kWindow}, {{"chatId", OptText}, {"helper", OptText}, {"title", OptText}}, M,
       cmd::window_set_chat},
      {"window_set_sidebar", {kApp, kWindow}, {{"open", Flag}}, M, cmd::window_set_sidebar},
      {"chat_windows", {}, {}, M, cmd::chat_windows},
      {"windows_reopen", {kApp}, {{"on", OptFlag}}, M, cmd::windows_reopen},
      {"session_state", {kApp, kState}, {{"signedIn", Flag}}, M, cmd::session_state},
      {"secret_get", {}, {{"key", Text}}, P, cmd::secret_get},
      {"secret_set", {}, {{"key", Text}, {"value", Text}}, P, cmd::secret_set},
      {"secret_delete", {}, {{"key", Text}}, P, cmd::secret_delete},
      {"pick_files", {kApp, kState}, {{"accept", TextList}, {"multiple", Flag}}, P, cmd::pick_files},
      {"read_picked", {kState}, {{"path", Text}}, P, cmd::read_picked},
      {"open_external", {kApp}, {{"url", Text}}, M, cmd::open_external},
      {"save_file_target", {kApp}, {{"name", Text}}, P, cmd::save_file_target},
      {"save_file", {kRaw}, {}, T, cmd::save_file},
      {"local_login", {}, {{"which", Text}}, T, cmd::local_login},
      {"notify", {kApp}, {{"title", Text}, {"body", OptText}, {"chatId", OptText}, {"path", OptText}}, M, cmd::notify},
      {"automation_result", {}, {{"text", Text}}, M, cmd::automation_result},
      {"copy_text", {kApp}, {{"text", Text}}, M, cmd::copy_text},
      {"native_approve", {}, {{"title", Text}, {"body", OptText}, {"rows", ValueList}}, P, cmd::native_approve},
      {"computer_state", {kApp}, {{"full", OptFlag}, {"fresh", OptFlag}}, P, cmd::computer_state,
       cmd::default_computer_state},
      {"computer_set_app", {kApp}, {{"appId", Text}, {"allowed", Flag}}, P, cmd::computer_set_app},
      {"computer_allow_all", {kApp}, {}, P, cmd::computer_allow_all},
      {"computer_set_folder", {kApp}, {{"path", Text}, {"enabled", Flag}}, P, cmd::computer_set_folder},
      {"computer_add_folder", {kApp}, {}, P, cmd::computer_add_folder},
      {"computer_remove_folder", {kApp}, {{"path", Text}}, P, cmd::computer_remove_folder},
      {"computer_set_approval", {kApp}, {{"on", Flag}}, P, cmd::computer_set_approval},
      {"computer_full_access_get", {kApp}, {}, P, cmd::computer_full_access_get, job_failed_false},
      {"computer_full_access_set", {kApp}, {{"on", Flag}}, P, cmd::computer_full_access_set},
      {"computer_set_browser", {kApp}, {{"browser", Text}, {"on", Flag}}, P, cmd::computer_set_browser},
      {"runner_status", {kApp}, {}, P, cmd::runner_status, job_failed_null},
      {"runner_set", {kApp}, {{"on", Flag}}, P, cmd::runner_set},
      {"runner_set_preferred", {kApp}, {{"preferred", Flag}}, P, cmd::runner_set_preferred},
      {"coding_keys", {kApp}, {}, P, cmd::coding_keys},
      {"coding_key_set", {kApp}, {{"agent", Text}, {"key", Text}}, P, cmd::coding_key_set},
      {"coding_key_clear", {kApp}, {{"agent", Text}}, P, cmd::coding_key_clear},
      {"coding_key_check", {kApp}, {{"agent", Text}}, P, cmd::coding_key_check},
      {"factory_bridge", {kApp}, {{"origin", Text}}, P, cmd::factory_bridge},
      {"computer_stop", {kApp}, {}, P, cmd::computer_stop},
      {"computer_resume", {kApp}, {}, P, cmd::computer_resume},
      {"approver_enroll", {kApp}, {}, P, cmd::approver_enroll},
      {"computer_request_access", {}, {{"pane", OptText}}, M, cmd::computer_request_access},
      {"pair_start", {kApp}, {{"force", OptFlag}}, M, cmd::pair_start},
      {"pair_cancel", {kApp}, {}, M, cmd::pair_cancel},
      {"pair_status", {kApp}, {}, M, cmd::pair_status},
      {"remove_computer", {kApp, kState}, {}, P, cmd::remove_computer},
      {"node_control", {kState}, {{"action", Text}}, M, cmd::node_control},
      {"autostart_get", {kApp}, {}, M, cmd::autostart_get},
      {"autostart_set", {kApp}, {{"enabled", Flag}}, M, cmd::autostart_set},
      {"update_check", {kApp}, {}, T, cmd::update_check},
      {"update_install", {kApp}, {}, T, cmd::update_install},
      {"open_logs", {kApp}, {}, M, cmd::open_logs},
      {"quickask_submit", {kApp}, {{"text", Text}}, T, cmd::quickask_submit},
      {"quickask_hide", {kApp}, {}, M, cmd::quickask_hide},
      {"approval_current", {kState}, {}, M, cmd::approval_current},
      {"approval_decide", {kApp}, {{"id", Integer}, {"allow", Flag}, {"always", Flag}}, P, cmd::approval_decide},
      {"set_tray_next", {kApp}, {{"title", OptText}, {"url", OptText}}, M, cmd::set_tray_next},
  };
}

// Built on the first call only, through a function-local static whose initialisation C++ runs
// exactly once even when threads race. The reference is non-const so that replace_body_for_tests
// can swap bodies in place.
std::vector<CommandSpec>& rows() {
  static std::vector<CommandSpec> table = [] {
    auto rows = build_table();
    // The permission generator reads the same names; both lists must agree row for row.
    if (rows.size() != kCommandNames.size()) std::abort();
    // Names are compared position by position, so equal counts are not enough: swapping the
    // pair_start and pair_cancel rows here alone still aborts.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].name != kCommandNames[i]) std::abort();
    // The rows move into the static only after both checks have passed.
    return rows;
  }();
  // Every caller gets this single vector; nothing is copied per call.
  return table;
}

}  // namespace

// A read-only view of the same static table that rows() builds and checks.
const std::vector<CommandSpec>& command_table() { return rows(); }

// Searches linearly by name and replaces only the first matching row's body. It returns the
// previous body, so a test can put that body back afterwards; for a name not in the table nothing
// changes and an empty Body comes back.
Body replace_body_for_tests(std::string_view name, Body body) {
  for (auto& row : rows())
    if (row.name == name) return std::exchange(row.body, body);
  return nullptr;
}

// Ignores the invocation and always fails with kNotAvailableText.
Outcome not_available(Invocation&) { return std::unexpected(std::string(kNotAvailableText)); }

}  // namespace quvo
