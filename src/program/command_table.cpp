// The command table: one row per host command, in the order the names are compared.
#include <utility>

#include "core/command_bodies.h"
#include "core/command_names.h"
#include "core/commands.h"

namespace quvo {
namespace {

using enum ArgKind;
using enum Mode;
// Short names for the Inject values, so each row's list of what its body is handed stays on one
// line.
constexpr Inject kApp = Inject::App, kWindow = Inject::Window, kState = Inject::State, kRaw = Inject::RawRequest;

// A fixed JSON reply carried as the extra sixth field of a row; the runner_status row carries this
// null.
Json job_failed_null() { return nullptr; }
// The computer_full_access_get row carries this false in the same sixth field.
Json job_failed_false() { return false; }

// Declared constexpr so the static_assert below can build the whole table during compilation;
// rows() builds it again at run time. Each row gives the command name, what is injected, the named
// arguments with their kinds, whether the body runs on the main thread or as a blocking job, the
// body, and, for a few rows, a sixth value.
constexpr std::vector<CommandSpec> build_table() {
  // Rows must keep the same order as kCommandNames. Adding a command means adding its name at the
  // same position there too, or the build stops.
  return {
      {"app_info", {kApp, kState}, {}, MainThread, cmd::app_info},
      {"server_discover", {}, {{"server", Text}}, Blocking, cmd::server_discover},
      {"server_choose", {kApp}, {{"server", OptServerChoice}}, Blocking, cmd::server_choose},
      {"window_ready", {kApp, kWindow, kState}, {}, MainThread, cmd::window_ready},
      {"open_chat_window",
       {kApp, kWindow},
       {{"chatId", OptText}, {"helper", OptText}},
       MainThread,
       cmd::open_chat_window},
      {"window_set_chat",
       {kApp, kWindow},
       {{"chatId", OptText}, {"helper", OptText}, {"title", OptText}},
       MainThread,
       cmd::window_set_chat},
      {"window_set_sidebar", {kApp, kWindow}, {{"open", Flag}}, MainThread, cmd::window_set_sidebar},
      {"chat_windows", {}, {}, MainThread, cmd::chat_windows},
      {"windows_reopen", {kApp}, {{"on", OptFlag}}, MainThread, cmd::windows_reopen},
      {"session_state", {kApp, kState}, {{"signedIn", Flag}}, MainThread, cmd::session_state},
      {"secret_get", {}, {{"key", Text}}, Blocking, cmd::secret_get},
      {"secret_set", {}, {{"key", Text}, {"value", Text}}, Blocking, cmd::secret_set},
      {"secret_delete", {}, {{"key", Text}}, Blocking, cmd::secret_delete},
      {"pick_files", {kApp, kState}, {{"accept", TextList}, {"multiple", Flag}}, Blocking, cmd::pick_files},
      {"read_picked", {kState}, {{"path", Text}}, Blocking, cmd::read_picked},
      // Off the main thread: parsing a link's international host takes ICU a while, and the desktop's
      // opener may wait on the program it starts.
      {"open_external", {kApp}, {{"url", Text}}, Blocking, cmd::open_external},
      {"save_file_target", {kApp}, {{"name", Text}}, Blocking, cmd::save_file_target},
      {"save_file", {kRaw}, {}, Blocking, cmd::save_file},
      {"local_login", {}, {{"which", Text}}, Blocking, cmd::local_login},
      {"notify",
       {kApp},
       {{"title", Text}, {"body", OptText}, {"chatId", OptText}, {"path", OptText}},
       MainThread,
       cmd::notify},
      {"automation_result", {}, {{"text", Text}}, MainThread, cmd::automation_result},
      {"copy_text", {kApp}, {{"text", Text}}, MainThread, cmd::copy_text},
      {"native_approve", {}, {{"title", Text}, {"body", OptText}, {"rows", ValueList}}, Blocking, cmd::native_approve},
      {"computer_state",
       {kApp},
       {{"full", OptFlag}, {"fresh", OptFlag}},
       Blocking,
       cmd::computer_state,
       cmd::default_computer_state},
      {"computer_set_app", {kApp}, {{"appId", Text}, {"allowed", Flag}}, Blocking, cmd::computer_set_app},
      {"computer_allow_all", {kApp}, {}, Blocking, cmd::computer_allow_all},
      {"computer_set_folder", {kApp}, {{"path", Text}, {"enabled", Flag}}, Blocking, cmd::computer_set_folder},
      {"computer_add_folder", {kApp}, {}, Blocking, cmd::computer_add_folder},
      {"computer_remove_folder", {kApp}, {{"path", Text}}, Blocking, cmd::computer_remove_folder},
      {"computer_set_approval", {kApp}, {{"on", Flag}}, Blocking, cmd::computer_set_approval},
      {"computer_full_access_get", {kApp}, {}, Blocking, cmd::computer_full_access_get, job_failed_false},
      {"computer_full_access_set", {kApp}, {{"on", Flag}}, Blocking, cmd::computer_full_access_set},
      {"computer_set_browser", {kApp}, {{"browser", Text}, {"on", Flag}}, Blocking, cmd::computer_set_browser},
      {"runner_status", {kApp}, {}, Blocking, cmd::runner_status, job_failed_null},
      {"runner_set", {kApp}, {{"on", Flag}}, Blocking, cmd::runner_set},
      {"runner_set_preferred", {kApp}, {{"preferred", Flag}}, Blocking, cmd::runner_set_preferred},
      {"coding_keys", {kApp}, {}, Blocking, cmd::coding_keys},
      {"coding_key_set", {kApp}, {{"agent", Text}, {"key", Text}}, Blocking, cmd::coding_key_set},
      {"coding_key_clear", {kApp}, {{"agent", Text}}, Blocking, cmd::coding_key_clear},
      {"coding_key_check", {kApp}, {{"agent", Text}}, Blocking, cmd::coding_key_check},
      {"factory_bridge", {kApp}, {{"origin", Text}}, Blocking, cmd::factory_bridge},
      {"computer_stop", {kApp}, {}, Blocking, cmd::computer_stop},
      {"computer_resume", {kApp}, {}, Blocking, cmd::computer_resume},
      {"approver_enroll", {kApp}, {}, Blocking, cmd::approver_enroll},
      {"computer_request_access", {}, {{"pane", OptText}}, MainThread, cmd::computer_request_access},
      {"pair_start", {kApp}, {{"force", OptFlag}}, MainThread, cmd::pair_start},
      {"pair_cancel", {kApp}, {}, MainThread, cmd::pair_cancel},
      {"pair_status", {kApp}, {}, MainThread, cmd::pair_status},
      {"remove_computer", {kApp, kState}, {}, Blocking, cmd::remove_computer},
      {"node_control", {kState}, {{"action", Text}}, MainThread, cmd::node_control},
      {"autostart_get", {kApp}, {}, MainThread, cmd::autostart_get},
      {"autostart_set", {kApp}, {{"enabled", Flag}}, MainThread, cmd::autostart_set},
      {"update_check", {kApp}, {}, Blocking, cmd::update_check},
      {"update_install", {kApp}, {}, Blocking, cmd::update_install},
      {"open_logs", {kApp}, {}, MainThread, cmd::open_logs},
      {"quickask_submit", {kApp}, {{"text", Text}}, Blocking, cmd::quickask_submit},
      {"quickask_hide", {kApp}, {}, MainThread, cmd::quickask_hide},
      {"approval_current", {kState}, {}, MainThread, cmd::approval_current},
      {"approval_decide", {kApp}, {{"id", Integer}, {"allow", Flag}, {"always", Flag}}, Blocking, cmd::approval_decide},
      {"set_tray_next", {kApp}, {{"title", OptText}, {"url", OptText}}, MainThread, cmd::set_tray_next},
  };
}

// The permission generator reads the list of names; the table follows it row for row.
static_assert(
    [] {
      // This vector is allocated and freed inside the constant evaluation, which a constexpr
      // vector requires; nothing from it outlives the lambda.
      const auto rows = build_table();
      // Checking the count first keeps the index loop below inside kCommandNames. One extra row
      // fails here, before any name is compared.
      if (rows.size() != kCommandNames.size()) return false;
      // If two rows were swapped, say secret_get and secret_set, the names at that index would
      // differ, and compilation stops with the message below.
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name != kCommandNames[i]) return false;
      // Reached only when every row's name equals the shared name at the same index.
      return true;
    }(),
    "the command table follows the shared list of command names, row for row");

// Built once, on the first call, and kept for the rest of the run; the language makes that first
// initialisation happen exactly once even when several threads call at the same moment. It is left
// mutable so replace_body_for_tests can swap bodies.
std::vector<CommandSpec>& rows() {
  static std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace

// Every call returns a reference to the same vector, which stays valid for the life of the
// program. Callers only get const access.
const std::vector<CommandSpec>& command_table() { return rows(); }

// Installs `body` in the first row whose name matches and returns the body it replaced, so a test
// can put the old one back afterwards. Example: passing "app_info" with a stub returns
// cmd::app_info, and app_info requests then reach the stub.
Body replace_body_for_tests(std::string_view name, Body body) {
  for (auto& row : rows())
    if (row.name == name) return std::exchange(row.body, body);
  // An unknown name changes no row, and the caller gets nullptr instead of a previous body.
  return nullptr;
}

}  // namespace quvo
