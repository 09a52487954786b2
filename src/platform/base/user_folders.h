#pragma once
// The per-user base folders of the XDG rules, worked out in one place. A variable counts only when it
// holds an absolute path (a relative or empty one is ignored, as the rules require); without it the
// usual folder inside HOME counts when HOME is absolute; otherwise there is none. The environment is
// read at each call, so nothing is cached.
#include <filesystem>
#include <optional>

namespace quvo::platform {

std::optional<std::filesystem::path> user_data_home();    // XDG_DATA_HOME, else ~/.local/share
std::optional<std::filesystem::path> user_config_home();  // XDG_CONFIG_HOME, else ~/.config
std::optional<std::filesystem::path> user_cache_home();   // XDG_CACHE_HOME, else ~/.cache
std::optional<std::filesystem::path> user_runtime_dir();  // XDG_RUNTIME_DIR; no fallback

}  // namespace quvo::platform
