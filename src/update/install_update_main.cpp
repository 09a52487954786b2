// quvo-ai-install-update: the root side of installing a Debian package update, run by the app
// through pkexec as `quvo-ai-install-update PACKAGE SIGNATURE VERSION`. It installs the package only
// when the signature (the Base64 text of its minisign signature file) verifies those very bytes with
// this build's production release key and names VERSION; nothing else of the caller is trusted.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/update/root_install.h"
#include "update_keys.h"

namespace {

// Exit status for a package that was refused before the package tool saw it.
constexpr int kRefused = 3;

std::string production_key() {
  const auto keys = nlohmann::json::parse(quvo::build_settings::kUpdaterPubkeys, nullptr, false);
  if (!keys.is_object() || !keys.contains("production") || !keys["production"].is_string()) return {};
  return keys["production"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quvo-ai-install-update PACKAGE SIGNATURE VERSION\n");
    return 2;
  }
  quvo::platform::updater::RootInstall setup;
  setup.pubkey = production_key();
  setup.tool = {"/usr/bin/apt-get", "install", "-y"};
  const auto installed = quvo::platform::updater::install_signed_package(argv[1], argv[2], argv[3], setup);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return kRefused;
  }
  return *installed;
}
