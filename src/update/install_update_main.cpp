// quvo-ai-install-update: the root side of installing a Debian package update, run by the app
// through pkexec as `quvo-ai-install-update PACKAGE SIGNATURE VERSION`. It installs the package only
// when the signature (the Base64 text of its minisign signature file) verifies those very bytes with
// this build's production release key and names VERSION; nothing else of the caller is trusted, its
// environment included. Its exit codes are those of root_install.h.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/update/root_install.h"
#include "update_keys.h"

namespace {

std::string production_key() {
  const auto keys = nlohmann::json::parse(quvo::build_settings::kUpdaterPubkeys, nullptr, false);
  if (!keys.is_object() || !keys.contains("production") || !keys["production"].is_string()) return {};
  return keys["production"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quvo-ai-install-update PACKAGE SIGNATURE VERSION\n");
    return quvo::platform::updater::kHelperUsage;
  }
  quvo::platform::updater::RootInstall setup;
  setup.pubkey = production_key();
  setup.tool = {"/usr/bin/apt-get", "install", "-y"};
  setup.staging = "/var/cache/quvo-ai-install-update";
  const auto installed = quvo::platform::updater::install_signed_package(argv[1], argv[2], argv[3], setup);
  if (!installed) std::fprintf(stderr, "%s\n", installed.error().message.c_str());
  return quvo::platform::updater::helper_exit_code(installed);
}
