// What the items of the application menu and the tray menu do.
#include <system_error>
#include <thread>

#include "computer/approver.h"
#include "core/state.h"
#include "node/local_api.h"
#include "node/supervisor.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/base/utf8.h"
#include "platform/desktop/opener.h"
#include "program/utility_commands.h"
#include "shell/app_menu.h"
#include "shell/chat_windows.h"
#include "shell/notifications.h"
#include "shell/quickask.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "update/update.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTrayTarget = "quvo_desktop_lib::tray";

// The page each navigation item opens.
struct PageItem {
  std::string_view id, page;
};
constexpr PageItem kPageItems[] = {
    {"computer", "devices"},
    {"go-devices", "devices"},
    {"go-chat", "chat"},
    {"newchat", "chat"},
    {"go-connections", "connections"},
    {"go-payments", "payments"},
    {"go-settings", "settings"},
    {"settings", "settings"},
    {"go-calendar", "calendar"},
    {"go-automations", "automations"},
};

// Runs `work` on a detached thread of its own; when none can be started the action is dropped.
void on_own_thread(std::string_view what, std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    platform::log_warn(kTrayTarget, std::string(what) + " not started: " + e.what());
  }
}

// The node's words end a sentence of their own, whether or not they carry its full stop.
std::string ended_sentence(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  if (!text.empty() && std::string_view(".!?").find(text.back()) == std::string_view::npos) text += '.';
  return text;
}

void open_next_event(platform::App& app) {
  auto event = next_event();
  if (!event || !event->url) {
    navigate(app, "calendar");
    return;
  }
  if (auto opened = check_external_url(&app, *event->url); !opened)
    platform::log_info(kTrayTarget, "join link not opened: " + opened.error());
}

// A folder that does not open (no file manager, the folder gone) is said, with where the logs are, so
// the person can reach them another way.
void open_log_folder(platform::App& app) {
  auto state = app.try_state<AppState>();
  if (!state || state->log_dir.empty()) return;
  const std::string folder = platform::utf8_lossy(state->log_dir.string());
  auto opened = platform::open_folder(folder);
  if (opened) return;
  platform::log_info("quvo_desktop_lib", "log folder not opened: " + opened.error());
  show_host_notification("The log folder did not open",
                         "The logs are in " + folder + ". " + ended_sentence(opened.error()));
}

}  // namespace

void navigate(platform::App& app, const std::string& page) {
  const std::string link = "morlu://" + page;
  platform::post_to_main([&app, link] {
    platform::WebWindow* w = first_visible_app_window(app);
    if (w && w->label() != "main" && w->has_focus()) {
      focus_window(*w);
      emit_to_window(app, w->label(), "deep-link", link);
      return;
    }
    show_main_window(app);
    emit_to_main(app, "deep-link", link);
  });
}

void start_tray_stop(platform::App& app) {
  auto state = app.try_state<AppState>();
  if (!state) return;
  on_own_thread("emergency stop", [home = state->node_home] {
    auto stopped = node_call(home, "stop", Json::object(), 10s);
    if (stopped) return;  // the poller shows the stopped computer
    const std::string sentence = node_error_message(stopped.error());
    platform::log_warn(kTrayTarget, "emergency stop did not reach the helper: " + sentence);
    show_host_notification("The emergency stop did not reach the helper",
                           ended_sentence(sentence) + " Computer control may still be on.");
  });
}

void start_tray_resume(platform::App& app) {
  on_own_thread("resume", [&app] {
    auto resumed = node_call_with_proof(app, "resume", "", "Let Quvo control this computer again", Json::object());
    if (resumed) return;
    const std::string sentence = node_error_message(resumed.error());
    platform::log_info(kTrayTarget, "tray resume failed: " + sentence);
    show_host_notification("Computer control is still off", sentence);
    navigate(app, "devices");
  });
}

void quit_app(platform::App& app) {
  lock_window_registry()->quitting = true;  // the saved chat-window list must survive until the next start
  if (auto state = app.try_state<AppState>()) stop_node(*state, StopReason::AppQuit);
  app.exit(0);
}

void handle_menu_event(platform::App& app, const std::string& id) {
  for (const auto& item : kPageItems)
    if (id == item.id) return navigate(app, std::string(item.page));
  if (id == "open") {
    show_main_window(app);
  } else if (id == "next-event") {
    open_next_event(app);
  } else if (id == "newwindow") {
    new_window_from_menu(app);
  } else if (id == "quickask") {
    toggle_quick_ask(app);
  } else if (id == "stop") {
    start_tray_stop(app);
  } else if (id == "resume") {
    start_tray_resume(app);
  } else if (id == "update") {
    start_update_check(app);
  } else if (id == "reload") {
    if (platform::WebWindow* main = app.window("main")) main->eval("location.reload()");
  } else if (id == "logs") {
    open_log_folder(app);
  } else if (id == "quit") {
    quit_app(app);
  }
}

}  // namespace quvo
