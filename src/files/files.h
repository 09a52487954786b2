#pragma once
// File exchange with the disk. The host reads only files the user picked in its open dialog (the
// picked-file set in AppState, shared by all windows, never cleared) and writes only to paths the
// user chose in its save dialog (the process-wide save targets: at most the 8 newest, each used once).
// File contents never pass through JSON: `read_picked` answers raw bytes and `save_file` takes a
// raw body.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/shared_types.h"
#include "platform/base/json.h"
#include "platform/bridge/byte_stream.h"
#include "platform/bridge/ipc_parcel.h"

namespace quvo {

namespace platform {
class App;
}
struct AppState;

// The identity of the file at `path` now, following a final symbolic link or not; none when the path
// names nothing.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow_link);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

inline constexpr std::uint64_t kReadPickedLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kSaveFileLimit = 1024ull * 1024 * 1024;
inline constexpr std::size_t kMaxSaveTargets = 8;
inline constexpr const char* kPickDialogTitle = "Choose files for Quvo AI";

// ---- names and types ----

// The sorted, unique extensions (no dots) of an `accept` list: the groups "image/*", "audio/*",
// "video/*", "text/*" and simple ".ext" entries; anything else is ignored.
std::vector<std::string> extensions_for_accept(const std::vector<std::string>& accept);
// The content type by the extension of the path's last component; "application/octet-stream"
// when it has none or an unknown one.
std::string mime_for_extension(const std::filesystem::path& path);
// A plain file name from a name the web client suggests: no folders, no control or reserved
// characters, no leading dots, at most 200 characters; "download" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// ---- blocking pieces (run on the blocking pool) ----

// The chosen local paths, in the dialog's order; empty when the user cancels. File URLs of this
// machine become paths; other entries are dropped.
std::vector<std::filesystem::path> pick_files_dialog(platform::App& app, const std::vector<std::string>& extensions,
                                                     bool multiple);
// The file the path names, opened read-only, when it is still the chosen one: a parcel of its size;
// the error kind's text, "That file is larger than 64 MB." or "That file was replaced after it was
// chosen.".
std::expected<platform::Parcel, std::string> read_picked_file(const std::filesystem::path& path,
                                                              const FileIdentity& chosen);
// The chosen local path; none when the user cancels or chooses something that is not local.
std::optional<std::filesystem::path> save_file_dialog(const std::string& default_name);

// ---- commands ----

// `pick_files`: the list of `PickedMeta` objects ("path", "name", "size", "mime") of the chosen
// regular files, each added to AppState's picked-file set.
std::expected<Json, std::string> pick_files(platform::App& app, AppState& state, const std::vector<std::string>& accept,
                                            bool multiple);
// `read_picked`: the bytes of a picked file, answered raw; the command hands the opened file to the
// bridge as a parcel, so the bytes reach the page without a copy in this process.
std::expected<platform::Parcel, std::string> read_picked_parcel(AppState& state, const std::string& path);
// The same bytes as text.
std::expected<std::string, std::string> read_picked(AppState& state, const std::string& path);
// `save_file_target`: the chosen path as UTF-8 text, recorded for one `save_file`; none when the
// user cancels.
std::expected<std::optional<std::string>, std::string> save_file_target(const std::string& name);
// `save_file`: streams the raw request body (none for a JSON body) to the recorded target named by
// the percent-encoded "x-save-path" header, as its pieces arrive; answers true. The target must still
// be the file chosen in the dialog (or still be absent), and a regular file: a link, a pipe or another
// file put in its place is refused, and nothing waits on a pipe.
std::expected<bool, std::string> save_file(const std::shared_ptr<platform::ByteReader>& body,
                                           const std::optional<std::string>& x_save_path);

// The recorded save targets, oldest first (for tests and diagnostics).
std::vector<std::filesystem::path> save_targets_snapshot();
// Records a target as a confirmed save dialog does, with the file it names now (not following a link).
void record_save_target(const std::filesystem::path& path);

inline constexpr const char* kReplacedText = "That file was replaced after it was chosen.";
inline constexpr const char* kNotRegularText = "That location is not a regular file.";

}  // namespace quvo
