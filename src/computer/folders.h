#pragma once
// Shared folders and full access. The node keeps its workspaces and changes them through its
// `workspaces add|remove` command line; the host remembers the folders the user switched off in
// folders-off.json beside its other documents, so the computer page can show them, disabled, and
// switch them on again. Full access is the "policy"/"terminal_confinement" member of the node's
// config.json: "off" means the node's terminal runs unconfined.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "computer/access_state.h"
#include "node/home.h"

namespace quvo {

struct AppState;

// folders-off.json in the data folder (the log folder's parent); the bare name when there is no data folder.
std::filesystem::path folders_off_path(const std::filesystem::path& data_dir);
// The switched-off paths; empty when the file is missing or is anything but a JSON array of strings.
std::set<std::string> read_folders_off(const std::filesystem::path& file);
// Replaces the file with the compact sorted array, creating its folder; failures are dropped.
void write_folders_off(const std::filesystem::path& file, const std::set<std::string>& off);

// Checks the path and runs `workspaces add|remove PATH`. Fails with "Choose a folder." for a path
// that is blank, longer than 4096 bytes or not absolute (nothing runs), with kUncleanFolderText for
// a folder to add whose name has white space at an end or a control character (nothing runs), with
// the run's failure sentence, or with the node's trimmed output when it exits with another code than 0.
std::expected<void, std::string> apply_folder_change(const NodeHome& home, const std::string& path, bool add);

// The folder commands. Each change of a node workspace and of folders-off.json runs under one
// process-wide lock, so overlapping commands cannot lose each other's update.
std::expected<void, std::string> set_folder(const AppState& state, const std::string& path, bool enabled);
// Asks the user for a folder (none when cancelled) and adds it.
std::expected<std::optional<Folder>, std::string> add_folder(const AppState& state);
// Removes the folder from the node, whatever that gives, and forgets it.
void remove_folder(const AppState& state, const std::string& path);

// True exactly when config.json's "/policy/terminal_confinement" is the string "off".
bool full_access_on(const NodeHome& home);
// Switching on asks the user first ("cancelled" when declined). Rewrites config.json through a
// ".tmp" sibling, keys sorted and pretty-printed, then restarts the node.
std::expected<void, std::string> set_full_access(const AppState& state, bool on);

inline constexpr const char* kChooseFolderText = "Choose a folder.";
// The node's own words for the same refusal.
inline constexpr const char* kUncleanFolderText =
    "Quvo cannot share a folder whose name ends with a space or holds a control character.";
inline constexpr size_t kFolderPathLimit = 4096;

}  // namespace quvo
