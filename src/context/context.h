#pragma once
// The application context: the built-in configuration, the content security policy, the command
// permissions and the embedded web client, built once at start.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "platform/app/embedded_files.h"
#include "platform/base/json.h"
#include "platform/update/semver.h"

namespace quvo {

struct Context {
  std::string product_name;
  std::string main_binary_name;
  std::string identifier;
  platform::SemVer version;
  std::string csp;  // the one policy text; widened once for a chosen server
  std::vector<std::string> deep_link_schemes;
  Json plugins;                                 // plugin settings: "deep-link" and "updater"
  Json config;                                  // the whole configuration document
  std::vector<unsigned char> window_icon_rgba;  // 32 x 32 RGBA
  platform::WebClientAssets assets;
};

// Builds the context from the generated configuration and the assets; the reason when the
// configuration does not read (a missing member, a built-in URL or the version that does not parse).
std::expected<Context, std::string> generate_context(platform::WebClientAssets assets);

// The window framework's settings the context fixes: identifier, product name, pages and their policy.
platform::AppConfig app_config(const Context& context);

// The program version handed to the node; set once at start-up, unset before.
std::optional<std::string> app_version();
// Stores the version unless one is already stored; answers whether it stored it.
bool set_app_version(const std::string& version);

// The computer's display name: COMPUTERNAME or HOSTNAME (trimmed, first 60 characters), else the
// output of `hostname` (run once per process), else "My computer". Defined beside app_info (program/app_info.cpp),
// which shows it too; the login child passes it on.
std::string device_name();

}  // namespace quvo
