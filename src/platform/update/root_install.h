#pragma once
// The root side of installing a signed package: what runs with the package tool's privileges checks
// the file itself. It reads the package the user's process left behind once, verifies its minisign
// signature over exactly those bytes with the build's key, writes them into a folder only it can
// write, and hands the package tool that copy; a file swapped by another process of the user before
// or after the check is never what gets installed. The tool runs with a fixed environment of its own,
// never the caller's, which could point it at other configuration.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::platform::updater {

// The root-side helper's exit codes besides 0 (installed): the user's side tells by them what
// happened, apart from pkexec's own 126 and 127.
inline constexpr int kHelperUsage = 2;            // wrong arguments
inline constexpr int kHelperRefused = 3;          // the package was refused before the tool saw it
inline constexpr int kHelperToolDidNotStart = 4;  // the package tool could not be started
inline constexpr int kHelperToolFailed = 5;       // the tool ran and failed; its own words end the output

struct RootInstall {
  std::string pubkey;             // the standard Base64 text of a minisign public-key file
  std::vector<std::string> tool;  // the package tool's absolute path and arguments; the package is added last
  // The folder the checked copy is staged in: made with mode 0700 when missing, owned by the user this
  // runs as and writable by no one else. A copy a killed run left there is removed by the next run.
  std::filesystem::path staging;
  size_t max_package = 256u << 20;
  // The tool's whole environment, "NAME=value" each.
  std::vector<std::string> tool_environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8",
                                               "DEBIAN_FRONTEND=noninteractive"};
};

struct RootInstallError {
  int exit_code = kHelperRefused;  // kHelperRefused or kHelperToolDidNotStart
  std::string message;             // the sentence saying why nothing was installed
};

// Installs the package at `package` (a regular file, not reached through a symbolic link) when
// `signature` (the standard Base64 text of its minisign signature file) verifies it with the key and
// names `version` as the version it was signed for. Answers the package tool's exit status.
std::expected<int, RootInstallError> install_signed_package(const std::filesystem::path& package,
                                                            std::string_view signature, std::string_view version,
                                                            const RootInstall& setup);

// The helper's exit code for an outcome of install_signed_package.
int helper_exit_code(const std::expected<int, RootInstallError>& outcome);

}  // namespace quvo::platform::updater
