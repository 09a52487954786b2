#pragma once
// Removing this computer from the user's account: after the user confirms, the node is stopped and
// marked set up (so it is not connected again on its own), and the node program's `logout` runs.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/json.h"

namespace quvo {

struct AppState;

// The message key of a sign-out that the account learns of only later.
inline constexpr const char* kSignOutPartialKey = "devices.signOutPartial";

// `logout` for the node home: the message key when it exits with 4, none for any other ending, or
// the run's failure sentence (the program missing, not startable, or not done in time).
std::expected<std::optional<std::string>, std::string> run_node_logout(const std::filesystem::path& home_dir);

// The whole command: null when declined, else null or the message key, or the failure sentence. A
// confirmed removal is never undone by a later failure.
std::expected<Json, std::string> remove_this_computer(const AppState& state);

}  // namespace quvo
