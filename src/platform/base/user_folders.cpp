/*
 * Resolves the XDG per-user folders from the environment at each call. Each folder takes its
 * variable when that holds an absolute path, or else a fixed subfolder of an absolute HOME;
 * otherwise it is empty.
 */
#include "platform/base/user_folders.h"

#include <cstdlib>

namespace quvo::platform {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives null, and an empty one fails the '/' test on its terminator; both
  // count as absent.
  if (value && value[0] == '/') return std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::filesystem::path> base_folder(const char* variable, const char* in_home) {
  if (auto folder = absolute_variable(variable)) return folder;
  // For example, HOME=/home/u with XDG_DATA_HOME unset gives /home/u/.local/share.
  if (auto home = absolute_variable("HOME")) return *home / in_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_home() { return base_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_config_home() { return base_folder("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> user_cache_home() { return base_folder("XDG_CACHE_HOME", ".cache"); }
std::optional<std::filesystem::path> user_runtime_dir() { return absolute_variable("XDG_RUNTIME_DIR"); }

}  // namespace quvo::platform
