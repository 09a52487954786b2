#pragma once
// Replacing a whole document: write a private temporary sibling, then rename it over the target.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/json.h"

namespace quvo {

// Writes `bytes` to a temporary sibling (mode 0600 from the start) and renames it over `target`.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes);

// Pretty JSON (two-space indent, no trailing newline) through write_file_atomic.
std::expected<void, std::error_code> write_pretty_json(const std::filesystem::path& target,
                                                       const Json& value);

}  // namespace quvo
