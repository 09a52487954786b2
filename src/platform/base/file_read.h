#pragma once
// Reading a small whole file safely: only a regular file is read (a FIFO or device put in its place
// cannot hold the caller), the read goes to the real end (a short read is not the end), and the size
// is bounded so a file that grows cannot exhaust memory.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace quvo::platform {

struct FileReadError {
  enum class Kind {
    Missing,     // no such file (or a missing folder on the way)
    NotRegular,  // a folder, FIFO, socket or device
    TooLarge,    // more than the caller's limit
    Io,          // any other failure; `error_number` tells which
  };
  Kind kind = Kind::Io;
  int error_number = 0;
};

// The whole content of the regular file at `path`, at most `max_bytes` bytes. Symbolic links are
// followed unless `no_follow` is set.
std::expected<std::string, FileReadError> read_small_file(const std::filesystem::path& path, size_t max_bytes,
                                                          bool no_follow = false);

}  // namespace quvo::platform
