// The core's utility commands: window_ready, session_state, node_control, copy_text, open_logs,
// open_external, automation_result, computer_request_access, and the task step of quickask_submit.
#include "cmds_util.h"

#include <glib.h>

#include <filesystem>
#include <fstream>

#include "cmds_bodies.h"
#include "menu.h"
#include "platform/clipboard.h"
#include "platform/events.h"
#include "platform/opener.h"
#include "server.h"
#include "snapshot.h"
#include "state.h"
#include "supervisor.h"

namespace quvo {
namespace fs = std::filesystem;

namespace {

// The link as parsed and normalised: its lower-case scheme and its serialisation.
struct ParsedLink {
  std::string scheme;
  std::string href;
};

std::expected<ParsedLink, std::string> parse_link(std::string_view text) {
  std::string input(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(input.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                          &error);
  if (!uri) {
    if (error) g_error_free(error);
    return std::unexpected(std::string("not a link"));
  }
  ParsedLink link;
  link.scheme = g_uri_get_scheme(uri);
  gchar* href = g_uri_to_string(uri);
  link.href = href ? href : input;
  g_free(href);
  g_uri_unref(uri);
  return link;
}

bool is_white_space(gunichar c) {
  // The White_Space property: ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
  // U+202F, U+205F, U+3000.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_allowed_link_scheme(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "mailto";
}

std::expected<void, std::string> check_external_url(platform::App*, std::string_view text) {
  auto link = parse_link(text);
  if (!link) return std::unexpected(link.error());
  if (!is_allowed_link_scheme(link->scheme))
    return std::unexpected(std::string("That kind of link can't be opened from here."));
  return platform::open_uri(link->href);
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++seen;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::string trim_white_space(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end) {
    const char* next = g_utf8_next_char(begin);
    if (!is_white_space(g_utf8_get_char(begin))) break;
    begin = next;
  }
  while (end > begin) {
    const char* prev = g_utf8_prev_char(end);
    if (!is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, static_cast<std::size_t>(end - begin));
}

namespace cmd {

Outcome window_ready(Invocation& inv) {
  AppState& state = *inv.state;
  std::vector<HeldEvent> held;
  if (inv.window->label() == "main") {
    // Setting the flag and taking the list under one lock: every held event is sent exactly once.
    std::lock_guard lock(state.held_events.mutex);
    state.main_ready = true;
    held.swap(state.held_events.value);
  }
  if (!held.empty()) {
    if (platform::WebWindow* main = inv.app ? inv.app->window("main") : nullptr)
      for (const auto& event : held) platform::deliver_event(*main, event.name, event.payload);
  }
  const Snapshot snapshot = state.status_cache.copy();
  platform::deliver_event(*inv.window, "node-status", to_json(snapshot));
  return Reply{};
}

Outcome session_state(Invocation& inv) {
  const bool signed_in = inv.flag(0);
  std::optional<fs::path> folder;
  if (inv.app) folder = data_dir(inv.app->config().identifier);
  if (folder) {
    const fs::path marker = *folder / "signed-out";
    std::error_code ec;
    if (signed_in) {
      fs::remove(marker, ec);
    } else {
      fs::create_directories(*folder, ec);
      std::ofstream(marker, std::ios::binary | std::ios::trunc) << "1\n";
    }
  }
  if (!signed_in) write_stop_reason(inv.state->node_home.dir, StopReason::SignedOut);
  inv.state->supervisor.send(signed_in ? SupervisorCommand::SignedIn : SupervisorCommand::SignedOut);
  return Reply{};
}

Outcome node_control(Invocation& inv) {
  const std::string& action = inv.text(0);
  SupervisorCommand command;
  if (action == "start") command = SupervisorCommand::Start;
  else if (action == "stop") command = SupervisorCommand::Stop;
  else if (action == "restart") command = SupervisorCommand::Restart;
  else return std::unexpected(std::string("unknown action"));
  inv.state->supervisor.send(command);
  return Reply{};
}

Outcome copy_text(Invocation& inv) {
  auto written = platform::write_clipboard_text(take_chars(inv.text(0), kClipboardLimit));
  if (!written) return std::unexpected(written.error());
  return Reply{};
}

Outcome open_logs(Invocation& inv) {
  if (inv.app) handle_menu_event(*inv.app, "logs");
  return Reply{};
}

Outcome open_external(Invocation& inv) {
  auto opened = check_external_url(inv.app, inv.text(0));
  if (!opened) return std::unexpected(opened.error());
  return Reply{};
}

Outcome automation_result(Invocation&) { return Reply{}; }

Outcome computer_request_access(Invocation&) { return Reply{}; }

Outcome quickask_submit(Invocation& inv) {
  std::string text = take_chars(trim_white_space(inv.text(0)), kQuickAskLimit);
  if (text.empty()) return Reply{};
  auto handed = submit_quick_ask(inv.app, std::move(text));
  if (!handed) return std::unexpected(handed.error());
  return Reply{};
}

}  // namespace cmd
}  // namespace quvo
