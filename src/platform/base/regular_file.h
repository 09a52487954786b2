#pragma once
// Writing files in folders that every process of the user can also write (the data folder, the log
// folder). Another process may have put a symbolic link or a FIFO where a file of ours belongs: a
// link is never followed (so nothing outside is written or narrowed through it), opening never waits
// for a FIFO's reader, and only a regular file is kept open. Self-contained (libc only), so a program
// outside the framework may compile it in as well.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace quvo::platform {

enum class WriteMode {
  Append,   // creates the file when missing and writes after its end
  Replace,  // creates the file when missing and empties it
};

// Opens `path` for writing, creating it with `perms` (less the umask). The descriptor is close-on-exec
// and blocking. The error is an error number: ELOOP when the last name is a symbolic link, ENXIO when
// it is a FIFO, a socket or anything else that is not a regular file, EISDIR for a folder, EMLINK when
// the file has a second name.
std::expected<int, int> open_regular_for_write(const std::filesystem::path& path, WriteMode mode, mode_t perms);

// The same for `name` inside `folder`, where the folder itself must not be a symbolic link either
// (ELOOP, or ENOTDIR when it is no folder).
std::expected<int, int> open_regular_for_write_in(const std::filesystem::path& folder, std::string_view name,
                                                  WriteMode mode, mode_t perms);

// The folder itself, opened for the *at() calls without following a link in its place.
std::expected<int, int> open_folder_no_follow(const std::filesystem::path& folder);

// Replaces the content of the regular file at `path` with `bytes` in place, as open_regular_for_write
// opens it; the error is an error number.
std::expected<void, int> write_regular_file(const std::filesystem::path& path, std::string_view bytes, mode_t perms);

}  // namespace quvo::platform
