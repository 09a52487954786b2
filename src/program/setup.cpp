#include "program/setup.h"

#include <cstdlib>
#include <filesystem>

#include "backend/chosen_server.h"
#include "computer/approvals.h"
#include "context/host_files.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "node/home.h"
#include "node/poller.h"
#include "node/supervisor.h"
#include "platform/base/log.h"
#include "program/app_info.h"
#include "program/poll_fan_out.h"
#include "program/utility_commands.h"
#include "shell/app_menu.h"
#include "shell/deep_link_handler.h"
#include "shell/notifications.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "update/update.h"

namespace quvo {
namespace fs = std::filesystem;

void install_plugins(platform::App& app, const Context& context, const std::pair<std::string, std::string>& hotkeys) {
  install_command_channel(app, context);
  install_global_shortcuts(app, hotkeys);
  install_window_state(app);
}

void log_node_state(SupState state) {
  if (!platform::log_enabled(platform::LogLevel::Info)) return;
  platform::log_info("quvo_desktop_lib", "helper state: " + std::string(sup_state_display_name(state)));
}

std::optional<std::string> setup_app(platform::App& app, const Environment& environment,
                                     const std::optional<ServerChoice>& choice, bool minimized) {
  if (choice) {
    if (auto added = chosen_server_capability(*choice, app); !added) return added.error();
  }
  prepare_device_name();
  // Without a data folder the program runs all the same, with nothing saved or restored: no log
  // folder, no sign-out marker, no saved windows.
  const fs::path data = app.config().data_dir;
  const fs::path log_dir = data.empty() ? fs::path() : data / host_files::kLogFolder;

  std::string api = environment.api_url;
  while (!api.empty() && api.back() == '/') api.pop_back();
  NodeHome home{node_home_dir(), api};
  auto program = node_binary();
  const bool signed_in = data.empty() || !is_signed_out(data);

  // The node writes into the log folder from its first start; without it the node's output is lost,
  // which the log (on standard output at least) says.
  if (!log_dir.empty()) {
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    if (ec)
      platform::log_warn("quvo_desktop_lib", "cannot create the log folder " + log_dir.string() + ": " + ec.message());
  }
  SupervisorHandle supervisor = spawn_supervisor(
      {home, log_dir.empty() ? fs::path() : log_dir / host_files::kNodeLogFile, program, signed_in, nullptr},
      log_node_state);

  if (is_paired(home) || is_revoked(home) || api_url_differs(home)) mark_setup_done(home);

  auto state = std::make_shared<AppState>();
  state->supervisor = supervisor;
  state->server_config = environment;
  state->node_home = home;
  state->data_dir = data;
  state->log_dir = log_dir;
  state->chosen_server = choice;
  app.manage(state);

  if (auto menu = build_app_menu(app); !menu) return menu.error();
  on_menu_event(app, [](platform::App& app, const std::string& id) { handle_menu_event(app, id); });

  if (std::getenv("QUVO_NO_TRAY") == nullptr) state->tray_present = create_tray(app);
  register_shortcuts(app);

  install_deep_links(app);
  register_notification_actions(app);

  spawn_poller(app, fan_out_poll);
  spawn_update_thread(app);

  // The saved list is read in every case, so that a start in the tray keeps it and its reopen flag.
  load_chat_windows(app);
  if (!(minimized && state->tray_present)) show_main_window(app);
  return std::nullopt;
}

}  // namespace quvo
