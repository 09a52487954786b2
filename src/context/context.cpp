/*
 * Builds the application Context once from the generated configuration document and the embedded
 * web-client assets, and keeps the program version in a mutex-guarded slot. read_context reads
 * each member with at(), which throws when a member is missing or has the wrong type;
 * generate_context catches those throws and turns them into an error string. app_config then
 * copies the context's identity, assets and policy into the window framework's settings. The
 * version slot is write-once: the first set_app_version call wins and later ones are refused.
 */
#include "context/context.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "context/generated.h"

namespace quvo {

namespace {

std::mutex g_version_mutex;
std::optional<std::string> g_app_version;

std::expected<Context, std::string> read_context(platform::WebClientAssets assets) {
  Context c;
  c.config = Json::parse(generated::app_config_json());
  c.product_name = c.config.at("productName").get<std::string>();
  c.main_binary_name = c.config.at("mainBinaryName").get<std::string>();
  c.identifier = c.config.at("identifier").get<std::string>();
  c.csp = c.config.at("app").at("security").at("csp").get<std::string>();
  const std::string dev_url = c.config.at("build").at("devUrl").get<std::string>();
  if (!dev_url.starts_with("http://") && !dev_url.starts_with("https://"))
    return std::unexpected(std::string("the development server URL does not parse"));
  c.plugins = c.config.at("plugins");
  for (const auto& scheme : c.plugins.at("deep-link").at("desktop").at("schemes"))
    c.deep_link_schemes.push_back(scheme.get<std::string>());
  c.assets = std::move(assets);
  // Copies exactly 32 * 32 * 4 = 4096 bytes, so the generated table must hold at least that many.
  c.window_icon_rgba.assign(generated::kWindowIconRgba, generated::kWindowIconRgba + 32 * 32 * 4);
  const auto version = platform::SemVer::parse(c.config.at("version").get<std::string>());
  if (!version) return std::unexpected(std::string("the version is not a semantic version"));
  c.version = *version;
  return c;
}

}  // namespace

std::expected<Context, std::string> generate_context(platform::WebClientAssets assets) {
  // The reading of the JSON document reports a missing or mistyped member by throwing; that stays here.
  try {
    return read_context(std::move(assets));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("the configuration does not read: ") + e.what());
  }
}

platform::AppConfig app_config(const Context& context) {
  platform::AppConfig config;
  config.identifier = context.identifier;
  config.product_name = context.product_name;
  config.log_target = "quvo_desktop_lib";
  // A variable that is set at all, even to an empty value, turns the developer tools on.
  config.devtools = std::getenv("QUVO_DEVTOOLS") != nullptr;
  config.assets = context.assets;
  config.csp = context.csp;
  return config;
}

std::optional<std::string> app_version() {
  std::lock_guard lock(g_version_mutex);
  return g_app_version;
}

bool set_app_version(const std::string& version) {
  std::lock_guard lock(g_version_mutex);
  if (g_app_version) return false;
  g_app_version = version;
  return true;
}

}  // namespace quvo
