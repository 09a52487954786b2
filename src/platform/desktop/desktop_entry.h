#pragma once
// Desktop entry files (freedesktop.org): the quoting of an Exec line, writing and reading an entry.
// Shared by start at login and the URL-scheme registration.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::platform {

// One argument as an Exec line must carry it: quoted when it holds a reserved character (with '"',
// '`', '$' and '\' escaped inside the quotes), and every '%' doubled so it is not read as a field code.
std::string exec_quote(std::string_view arg);

// The program and its arguments as an Exec value; `field_code` (e.g. "%u") is appended unquoted. A
// program path holding "%" is started through sh (see the .cpp).
std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view field_code = {});

// The keys of the "Desktop Entry" group, in the order given.
using DesktopKeys = std::vector<std::pair<std::string, std::string>>;

// Writes an entry file (replacing it whole); values are escaped as the key-file format asks.
std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, const DesktopKeys& keys);

// The "Desktop Entry" group of an entry file, values unescaped; an error when it cannot be read.
std::expected<std::map<std::string, std::string>, std::string> read_desktop_entry(const std::filesystem::path& path);

}  // namespace quvo::platform
