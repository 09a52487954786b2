#pragma once
// The saved chat-window list ("chat-windows.json", or "chat-windows-<server id>.json" for a chosen
// server): its strict reading, its exact writing, and saving the registry to it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/server.h"
#include "platform/app/app.h"
#include "platform/base/json.h"
#include "shell/chat_windows.h"

namespace quvo {

// The document written for a list: {"reopen", "windows", "last_size"}, every member present.
Json encode_saved(const Saved& saved);

// Reads a list written as objects or as arrays of member values. Any deviation (not JSON, a wrong
// type, a repeated member, a missing label or frame member, a wrong size) rejects the whole text.
std::optional<Saved> decode_saved(std::string_view text);

// The list in the file, or the default list (reopen on, no windows) when it is missing or rejected.
Saved load_saved(const std::filesystem::path& path);

// "chat-windows.json", or "chat-windows-<server id>.json" for a chosen server.
std::string window_list_name(const std::optional<ServerChoice>& chosen);

// The list file of the chosen server (or of none), in the application's data folder, which is
// created when missing; none without a data folder.
std::optional<std::filesystem::path> window_list_path(platform::App& app);

// Writes the registry's chat windows, the reopen flag and last_size to the list file; nothing once
// quitting. A failure is logged.
void save_window_list(platform::App& app);
void save_window_list_to(const std::filesystem::path& path);

}  // namespace quvo
