#pragma once
// The node home's small files that every local API call needs (the control token, the endpoint),
// kept between calls and read again only when the file at the path is another or has changed: one
// stat per call instead of an open and two reads. Safe from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quvo {

// What `read` answers for `path`, which it reads; the last answer again while a stat of `path`
// (following links, as the read's open does) finds the same regular file unchanged: same device,
// inode, mode, owner, size, modification and change times. A path that is missing or not a regular
// file is not read: the answer is none.
std::optional<std::string> read_if_changed(const std::filesystem::path& path,
                                           const std::function<std::optional<std::string>()>& read);

}  // namespace quvo
