#pragma once
// The root side of installing a signed package: what runs with the package tool's privileges checks
// the file itself. It reads the package the user's process left behind once, verifies its minisign
// signature over exactly those bytes with the build's key, writes them into a folder only it can
// write, and hands the package tool that copy; a file swapped by another process of the user before
// or after the check is never what gets installed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::platform::updater {

struct RootInstall {
  std::string pubkey;             // the standard Base64 text of a minisign public-key file
  std::vector<std::string> tool;  // the package tool's absolute path and arguments; the package is added last
  std::filesystem::path work_root = "/tmp";  // where the private folder for the copy is made
  size_t max_package = 256u << 20;
};

// Installs the package at `package` (a regular file, not reached through a symbolic link) when
// `signature` (the standard Base64 text of its minisign signature file) verifies it with the key and
// names `version` as the version it was signed for. Answers the package tool's exit code, or the
// sentence saying why nothing was installed.
std::expected<int, std::string> install_signed_package(const std::filesystem::path& package, std::string_view signature,
                                                       std::string_view version, const RootInstall& setup);

}  // namespace quvo::platform::updater
