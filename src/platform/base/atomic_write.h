#pragma once
// Replacing a whole document: write a private temporary sibling, then rename it over the target, so
// a reader sees the old document or the new one, never a mixture.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/json.h"

namespace quvo {

// The sibling a write goes through: the target's extension replaced by "tmp<pid>-<counter>"
// (appended after a "." when the name has no extension), e.g. server.tmp4242-0.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, unsigned long long counter);

// Writes `bytes` to the new file `temp` (mode 0600; flushed to the disk first when `synced`) and renames
// it over `target`. On every failure `temp` is removed and the target keeps its old content.
std::expected<void, std::error_code> replace_through(const std::filesystem::path& temp,
                                                     const std::filesystem::path& target, std::string_view bytes,
                                                     bool synced);

// Writes `bytes` to a temporary sibling created with mode 0600 (never readable by others, not even
// for a moment) and renames it over `target`, which thus ends with mode 0600. The target's folder
// must exist. On every failure the temporary file is removed and the target keeps its old content.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Pretty JSON (two-space indent, no trailing newline) through write_file_atomic. A value that
// cannot be encoded writes an empty file.
std::expected<void, std::error_code> write_pretty_json(const std::filesystem::path& target, const Json& value);

}  // namespace quvo
