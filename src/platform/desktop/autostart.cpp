/*
 * Manages one desktop entry file per name in the user's autostart folder. Enabling writes the
 * file, disabling deletes it, and the enabled check reads it back and looks at Exec, Hidden and
 * X-GNOME-Autostart-enabled.
 */
#include "platform/desktop/autostart.h"

#include <glib.h>

#include <system_error>

#include "platform/desktop/desktop_entry.h"

namespace quvo::platform {

std::filesystem::path autostart_path(const std::string& file_name) {
  // g_get_user_config_dir follows XDG_CONFIG_HOME and otherwise falls back to ~/.config.
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / file_name;
}

std::expected<void, std::string> autostart_enable(const AutostartEntry& entry) {
  if (!entry.program.is_absolute())
    return std::unexpected("the program path is not absolute: " + entry.program.string());
  return write_desktop_entry(autostart_path(entry.file_name), {
                                                                  {"Type", "Application"},
                                                                  {"Version", "1.0"},
                                                                  {"Name", entry.display_name},
                                                                  {"Exec", exec_line(entry.program, entry.args)},
                                                                  {"Terminal", "false"},
                                                                  {"X-GNOME-Autostart-enabled", "true"},
                                                              });
}

std::expected<void, std::string> autostart_disable(const std::string& file_name) {
  std::error_code ec;
  // With an error code, remove returns false without setting an error when the file is absent, so
  // disabling twice succeeds.
  std::filesystem::remove(autostart_path(file_name), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> autostart_enabled(const std::string& file_name) {
  const auto path = autostart_path(file_name);
  std::error_code ec;
  // exists reports a failure to look, such as a permission error, through ec. Only a clean "not
  // there" means disabled.
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return std::unexpected(ec.message());
    return false;
  }
  auto keys = read_desktop_entry(path);
  if (!keys) return std::unexpected(keys.error());
  auto is = [&](const char* key, const char* value) {
    auto it = keys->find(key);
    return it != keys->end() && it->second == value;
  };
  // An entry without a program to start (an empty file, say) starts nothing at login.
  const auto exec = keys->find("Exec");
  if (exec == keys->end() || exec->second.find_first_not_of(" \t") == std::string::npos) return false;
  // Only these exact lowercase values switch the entry off; Hidden=True or
  // X-GNOME-Autostart-enabled=no still counts as enabled.
  return !is("Hidden", "true") && !is("X-GNOME-Autostart-enabled", "false");
}

}  // namespace quvo::platform
