/*
 * Resolves the update feed from the build's key table and file base, learns once how this copy was
 * installed, and combines both into an Updater. updater_target checks the key table and builds the
 * endpoint URL, and production_update_target fixes it to production on x86_64. installed_package
 * and updates_offered share one lazily made InstallationProbe. build_updater needs both a target
 * and a package, and reads from the built-in app configuration whether a release must name its
 * signed version.
 */
#include "update/update_feed.h"

#include <cstdlib>

#include "context/context.h"
#include "context/generated.h"
#include "platform/base/json.h"
#include "update_keys.h"

namespace quvo {

std::string_view updater_pubkeys() { return build_settings::kUpdaterPubkeys; }
std::string_view update_files_base() { return build_settings::kUpdateFilesBase; }

std::string_view update_os_name() { return "linux"; }

std::optional<UpdaterTarget> updater_target(std::string_view keys_json, std::string_view files_base,
                                            std::string_view env, std::string_view os, std::string_view arch) {
  const Json keys = parse_json(keys_json);
  if (keys.is_discarded() || !keys.is_object()) return std::nullopt;
  const auto key = keys.find(std::string(env));
  // A missing, non-string or empty key for env disables that feed.
  if (key == keys.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  // For example, base B, env "production", os "linux" and arch "x86_64" give
  // B/production/latest-linux-x86_64.json.
  const std::string text = std::string(files_base) + "/" + std::string(env) + "/latest-" + std::string(os) + "-" +
                           std::string(arch) + ".json";
  auto endpoint = platform::Url::parse(text);
  if (!endpoint) return std::nullopt;
  return UpdaterTarget{std::move(*endpoint), key->get<std::string>()};
}

std::optional<UpdaterTarget> updater_target(std::string_view env, std::string_view os, std::string_view arch) {
  return updater_target(updater_pubkeys(), update_files_base(), env, os, arch);
}

std::optional<UpdaterTarget> production_update_target() {
  return updater_target("production", update_os_name(), "x86_64");
}

namespace {

platform::updater::InstallationProbe& installation_probe() {
  namespace updater = platform::updater;
  // How this process was installed does not change while it runs, and asking dpkg starts a program.
  static auto* probe = new updater::InstallationProbe([] {  // lives until _exit, like its thread
    const auto program = updater::executable_path();
    return updater::detect_installed_package(
        program, "quvo-ai", updater::own_appimage(program, std::getenv("APPIMAGE"), std::getenv("APPDIR")));
  });
  return *probe;
}

}  // namespace

std::optional<platform::updater::InstalledPackage> installed_package() { return installation_probe().wait(); }

bool updates_offered() {
  if (!production_update_target()) return false;
  const auto known = installation_probe().known();
  // known() answers without waiting; both "still unknown" and "not installed" read as false.
  return known && *known;
}

namespace {

// The updater's settings in the built-in configuration ("plugins" > "updater"): a release must name
// the version it was signed for unless "requireSignedVersion" is false there.
bool configured_require_signed_version() {
  const Json config = Json::parse(generated::app_config_json(), nullptr, false);
  // A configuration that does not parse keeps the stricter default of requiring the signed
  // version.
  if (config.is_discarded()) return true;
  const Json flag = config.value(Json::json_pointer("/plugins/updater/requireSignedVersion"), Json(true));
  // Only an explicit boolean false turns the requirement off; any non-boolean value keeps it on.
  return !flag.is_boolean() || flag.get<bool>();
}

}  // namespace

std::expected<platform::updater::Updater, std::string> build_updater() {
  auto target = production_update_target();
  const auto package = installed_package();
  // A release this copy could never install is not downloaded.
  if (!target || !package) return std::unexpected(std::string(kUpdatesNotSetUpText));
  platform::updater::Config config;
  config.pubkey = target->pubkey;
  config.endpoints = {target->endpoint.href()};
  config.require_signed_version = configured_require_signed_version();
  config.current_version = app_version().value_or("");
  // Gives "linux-x86_64", matching the architecture production_update_target uses.
  config.target = std::string(update_os_name()) + "-x86_64";
  config.kind = package->kind;
  return platform::updater::Updater::build(std::move(config));
}

}  // namespace quvo
