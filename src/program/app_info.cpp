#include "program/app_info.h"

#include <glib.h>

#include <filesystem>

#include "backend/env.h"
#include "backend/server.h"
#include "computer/polkit.h"
#include "core/state.h"
#include "node/supervisor.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/utf8.h"
#include "program/startup.h"
#include "update/update_feed.h"

namespace quvo {

namespace {

constexpr size_t kDeviceNameChars = 60;

std::optional<std::string> hostname_output() {
  gchar* argv[] = {const_cast<gchar*>("hostname"), nullptr};
  gchar* out = nullptr;
  const gboolean ran =
      g_spawn_sync(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, &out, nullptr, nullptr, nullptr);
  const platform::GCharPtr owned(out);
  if (!ran) return std::nullopt;
  return platform::utf8_lossy(out ? out : "");
}

}  // namespace

std::string_view platform_name() { return "linux"; }

std::string device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const auto value = env_text(name)) {
      const std::string_view trimmed = platform::trim_white_space(*value);
      if (!trimmed.empty()) return std::string(platform::first_chars(trimmed, kDeviceNameChars));
    }
  }
  if (const auto output = hostname_output()) {
    const std::string_view trimmed = platform::trim_white_space(*output);
    if (!trimmed.empty()) return std::string(platform::first_chars(trimmed, kDeviceNameChars));
  }
  return "My computer";
}

Json app_info(const AppState& state) {
  const Environment& env = state.server_config;
  Json info = Json::object();
  info["version"] = app_version().value_or("");
  info["env"] = env.name;
  info["apiUrl"] = std::string(without_trailing_slashes(env.api_url));
  info["edgeUrl"] = std::string(without_trailing_slashes(env.edge_url));
  info["webUrl"] = std::string(without_trailing_slashes(env.site_url));
  info["server"] = state.chosen_server ? to_json(*state.chosen_server) : Json();
  info["serverSwitch"] = !env_overridden();
  info["os"] = platform_name();
  info["deviceName"] = device_name();
  info["tray"] = state.tray_present.load();
  info["updatesConfigured"] = updates_offered();
  std::error_code ec;
  const auto node = node_binary();
  info["nodeBundled"] = node && std::filesystem::is_regular_file(*node, ec);
  info["nativeApproval"] = find_pkcheck();
  info["logDir"] = platform::utf8_lossy(state.log_dir.native());
  return info;
}

Json app_info(platform::App&, const AppState& state) { return app_info(state); }

}  // namespace quvo
