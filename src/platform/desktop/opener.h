#pragma once
// Opening links and folders with the desktop's default handler. Never through a shell: the address
// goes to GIO as one value, so nothing in it is read as a command. A program started for it runs in
// a session of its own, so it outlives this program and the terminal that started it.
#include <expected>
#include <filesystem>
#include <string>

namespace quvo::platform {

// Opens an absolute URI (e.g. "https://...", "mailto:...") with no particular application.
std::expected<void, std::string> open_uri(const std::string& uri);

// Opens a folder in the file manager.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace quvo::platform
