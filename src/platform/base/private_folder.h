#pragma once
// Folders only their owner may enter: the data folder and the folders under it that hold the web
// client's storage and the log.
#include <expected>
#include <filesystem>
#include <string>

namespace quvo::platform {

// Creates `folder` (and any missing parent) with mode 0700, or takes an existing folder of this
// user down to 0700; what it already holds stays as it is. A symbolic link in the folder's place is
// refused, never followed.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace quvo::platform
