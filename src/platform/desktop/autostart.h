#pragma once
// Start at login through an XDG autostart entry: a desktop entry file in
// $XDG_CONFIG_HOME/autostart, which the session starts when the user logs in.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quvo::platform {

struct AutostartEntry {
  std::string file_name;  // e.g. "example.desktop"
  std::string display_name;
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;
};

// The entry's path in the user's autostart folder.
std::filesystem::path autostart_path(const std::string& file_name);

// Writes the entry; the session then starts the program with its arguments at login.
std::expected<void, std::string> autostart_enable(const AutostartEntry& entry);

// Removes the entry; an entry that is not there is already disabled.
std::expected<void, std::string> autostart_disable(const std::string& file_name);

// Whether an entry is there, names a program (Exec) and is not switched off (Hidden,
// X-GNOME-Autostart-enabled=false).
std::expected<bool, std::string> autostart_enabled(const std::string& file_name);

}  // namespace quvo::platform
