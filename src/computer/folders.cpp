#include "computer/folders.h"

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "computer/access_dialogs.h"
#include "context/host_files.h"
#include "core/state.h"
#include "node/home_files.h"
#include "node/nodeproc.h"
#include "node/supervisor.h"
#include "platform/base/atomic_write.h"
#include "platform/base/file_read.h"
#include "platform/base/io_error.h"
#include "platform/base/log.h"
#include "platform/base/utf8.h"

namespace quvo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quvo_desktop_lib::computer";
constexpr size_t kFileLimit = 16u << 20;
constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";
constexpr const char* kConfigShapeText =
    "The helper's config.json does not hold a settings object, so full access was not changed.";

// One folder change at a time: the node's workspaces and folders-off.json move together.
std::mutex folder_changes;

// The whole file as text, or the I/O error's display text.
std::expected<std::string, std::string> read_text(const fs::path& file) {
  auto bytes = platform::read_small_file(file, kFileLimit);
  if (!bytes) {
    switch (bytes.error().kind) {
      case platform::FileReadError::Kind::Missing: return std::unexpected(platform::os_error_text(ENOENT));
      case platform::FileReadError::Kind::NotRegular: return std::unexpected(platform::os_error_text(EISDIR));
      case platform::FileReadError::Kind::TooLarge: return std::unexpected(platform::os_error_text(EFBIG));
      case platform::FileReadError::Kind::Io:
        return std::unexpected(platform::os_error_text(bytes.error().error_number));
    }
  }
  if (!platform::utf8_valid(*bytes)) return std::unexpected(std::string(kNotUtf8Text));
  return std::move(*bytes);
}

// The reader's message without its "[json.exception.parse_error.N] " tag.
std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

fs::path folders_off_path(const fs::path& data_dir) {
  if (data_dir.empty()) return host_files::kFoldersOffFile;
  return data_dir / host_files::kFoldersOffFile;
}

std::set<std::string> read_folders_off(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return {};
  const Json doc = parse_json(*text);
  if (!doc.is_array()) return {};
  std::set<std::string> off;
  for (const Json& item : doc) {
    if (!item.is_string()) return {};
    off.insert(item.get<std::string>());
  }
  return off;
}

void write_folders_off(const fs::path& file, const std::set<std::string>& off) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const std::string bytes = Json(off).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The folders stay shared as the node holds them; only the switch that turned one off is lost.
  if (auto written = write_file_atomic(file, bytes); !written)
    platform::log_warn(kTarget,
                       "cannot write " + file.string() + ": " + platform::os_error_text(written.error().value()));
}

std::expected<void, std::string> apply_folder_change(const NodeHome& home, const std::string& path, bool add) {
  // A path that is not absolute could be read as an option ("-x") or resolved against whatever
  // folder the node runs in; neither is a folder the user chose.
  if (path.size() > kFolderPathLimit || platform::trim_white_space(path).empty() || !path.starts_with('/'))
    return std::unexpected(std::string(kChooseFolderText));
  // `workspaces list` is read back one trimmed line a folder, so such a name could never be switched
  // off again. Removing still sends the path as given: the node may hold one from before.
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (add && !platform::is_clean_name(name)) return std::unexpected(std::string(kUncleanFolderText));
  auto run = run_node_cli(home.dir, {"workspaces", add ? "add" : "remove", path});
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) return std::unexpected(std::string(platform::trim_white_space(run->stdout_text)));
  return {};
}

std::expected<void, std::string> set_folder(const AppState& state, const std::string& path, bool enabled) {
  std::lock_guard lock(folder_changes);
  if (auto changed = apply_folder_change(state.node_home, path, enabled); !changed) return changed;
  const fs::path file = folders_off_path(state.data_dir);
  auto off = read_folders_off(file);
  if (enabled) off.erase(path);
  else off.insert(path);
  write_folders_off(file, off);
  return {};
}

std::expected<std::optional<Folder>, std::string> add_folder(const AppState& state) {
  const auto picked = pick_work_folder();
  if (!picked) return std::optional<Folder>{};
  const std::string path = platform::utf8_lossy(*picked);
  std::lock_guard lock(folder_changes);
  if (auto added = apply_folder_change(state.node_home, path, true); !added) return std::unexpected(added.error());
  const fs::path file = folders_off_path(state.data_dir);
  auto off = read_folders_off(file);
  if (off.erase(path) > 0) write_folders_off(file, off);
  return Folder{path, true};
}

void remove_folder(const AppState& state, const std::string& path) {
  std::lock_guard lock(folder_changes);
  // Removing answers nothing to the page; a node that refused keeps the folder, which the log says.
  if (auto removed = apply_folder_change(state.node_home, path, false); !removed)
    platform::log_warn(kTarget, "the node did not remove a shared folder: " + removed.error());
  const fs::path file = folders_off_path(state.data_dir);
  auto off = read_folders_off(file);
  off.erase(path);
  write_folders_off(file, off);
}

bool full_access_on(const NodeHome& home) {
  auto text = read_text(home.dir / node_home::kConfigFile);
  if (!text) return false;
  const Json doc = parse_json(*text);
  const Json::json_pointer pointer("/policy/terminal_confinement");
  return !doc.is_discarded() && doc.contains(pointer) && doc.at(pointer) == "off";
}

std::expected<void, std::string> set_full_access(const AppState& state, bool on) {
  if (on && !confirm_full_access()) return std::unexpected(std::string("cancelled"));
  const fs::path file = state.node_home.dir / node_home::kConfigFile;
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  // The node's file is rewritten with every object's keys in byte order, as a plain JSON map keeps them.
  if (json_text_has_nul(*text)) return std::unexpected(std::string("the file holds a NUL byte"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return std::unexpected(std::string(kConfigShapeText));
  auto policy = doc.find("policy");
  if (policy == doc.end() || policy->is_null()) doc["policy"] = nlohmann::json::object();
  else if (!policy->is_object()) return std::unexpected(std::string(kConfigShapeText));
  doc["policy"]["terminal_confinement"] = on ? "off" : "strict";

  if (auto written = write_file_atomic(file, doc.dump(2)); !written)
    return std::unexpected(platform::os_error_text(written.error().value()));
  state.supervisor.send(SupervisorCommand::Restart);
  return {};
}

}  // namespace quvo
