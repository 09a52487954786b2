#include "shell/window_list.h"

#include <set>

#include "backend/server.h"
#include "context/host_files.h"
#include "core/state.h"
#include "platform/base/atomic_write.h"
#include "platform/base/file_read.h"
#include "platform/base/log.h"

namespace quvo {
namespace {

constexpr std::string_view kTarget = "quvo_desktop_lib::windows";

Json encode_frame(const std::optional<Frame>& frame) {
  if (!frame) return nullptr;
  return Json{{"x", frame->x}, {"y", frame->y}, {"w", frame->w}, {"h", frame->h}};
}

Json encode_win(const Win& w) {
  return Json{{"label", w.label},
              {"chat", w.chat ? Json(*w.chat) : Json(nullptr)},
              {"title", w.title},
              {"sidebar", w.sidebar},
              {"frame", encode_frame(w.frame)}};
}

// ---- reading ----
// Each record can come as an object (members in any order, unknown ones ignored) or as an array of
// its member values in the written order. A field reader takes the member's JSON value, or nothing
// when the member is missing, and fails on anything it cannot accept.

using Value = const Json*;

bool read_number(Value v, double& out) {
  if (!v || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool read_bool(Value v, bool& out, bool missing) {
  if (!v) return out = missing, true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read_string(Value v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_optional_string(Value v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return out.reset(), true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Maps a record's JSON onto its fields by name: `names` in the written order, `required` how many of
// them an array must hold at least.
bool members(const Json& j, std::initializer_list<std::string_view> names, std::size_t required,
             std::vector<Value>& out) {
  out.assign(names.size(), nullptr);
  if (j.is_array()) {
    if (j.size() < required || j.size() > names.size()) return false;
    for (std::size_t i = 0; i < j.size(); ++i) out[i] = &j[i];
    return true;
  }
  if (!j.is_object()) return false;
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (auto it = j.find(name); it != j.end()) out[i] = &*it;
    ++i;
  }
  return true;
}

std::optional<Frame> read_frame(const Json& j) {
  std::vector<Value> m;
  if (!members(j, {"x", "y", "w", "h"}, 4, m)) return std::nullopt;
  Frame f;
  if (!read_number(m[0], f.x) || !read_number(m[1], f.y) || !read_number(m[2], f.w) || !read_number(m[3], f.h))
    return std::nullopt;
  return f;
}

bool read_optional_frame(Value v, std::optional<Frame>& out) {
  if (!v || v->is_null()) return out.reset(), true;
  out = read_frame(*v);
  return out.has_value();
}

std::optional<Win> read_win(const Json& j) {
  std::vector<Value> m;
  // In the array form the label and the chat (possibly null) must be there; the rest may be left off.
  if (!members(j, {"label", "chat", "title", "sidebar", "frame"}, 2, m)) return std::nullopt;
  Win w;
  if (!read_string(m[0], w.label) || !read_optional_string(m[1], w.chat)) return std::nullopt;
  if (m[2] && !read_string(m[2], w.title)) return std::nullopt;
  if (!read_bool(m[3], w.sidebar, false) || !read_optional_frame(m[4], w.frame)) return std::nullopt;
  return w;
}

bool read_last_size(Value v, std::optional<Size>& out) {
  if (!v || v->is_null()) return out.reset(), true;
  if (!v->is_array() || v->size() != 2) return false;
  Size s;
  if (!read_number(&(*v)[0], s.first) || !read_number(&(*v)[1], s.second)) return false;
  out = s;
  return true;
}

std::optional<Saved> read_saved(const Json& j) {
  std::vector<Value> m;
  if (!members(j, {"reopen", "windows", "last_size"}, 0, m)) return std::nullopt;
  Saved s;
  if (!read_bool(m[0], s.reopen, true)) return std::nullopt;
  if (m[1]) {
    if (!m[1]->is_array()) return std::nullopt;
    for (const Json& item : *m[1]) {
      auto w = read_win(item);
      if (!w) return std::nullopt;
      s.windows.push_back(std::move(*w));
    }
  }
  if (!read_last_size(m[2], s.last_size)) return std::nullopt;
  return s;
}

// Parses JSON and refuses an object in which a member name occurs twice (the parser itself would keep
// only one of them silently).
std::optional<Json> parse_strict(std::string_view text) {
  // The parser would skip a byte-order mark; the saved files refuse one, as server.json does.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end: open_objects.pop_back(); break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    return true;
  };
  Json j = parse_json(text, callback);
  if (j.is_discarded() || repeated) return std::nullopt;
  return j;
}

}  // namespace

Json encode_saved(const Saved& saved) {
  Json windows = Json::array();
  for (const Win& w : saved.windows) windows.push_back(encode_win(w));
  Json last = saved.last_size ? Json::array({saved.last_size->first, saved.last_size->second}) : Json(nullptr);
  return Json{{"reopen", saved.reopen}, {"windows", std::move(windows)}, {"last_size", std::move(last)}};
}

std::optional<Saved> decode_saved(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::nullopt;
  return read_saved(*j);
}

Saved load_saved(const std::filesystem::path& path) {
  // The list of open chat windows is small; one that does not read is the same as none.
  const auto text = platform::read_small_file(path, 4u << 20);
  if (!text) return {};
  return decode_saved(*text).value_or(Saved{});
}

std::string window_list_name(const std::optional<ServerChoice>& chosen) {
  if (!chosen) return host_files::kChatWindowsFile;
  return host_files::kChatWindowsPrefix + server_id(*chosen) + host_files::kChatWindowsSuffix;
}

std::optional<std::filesystem::path> window_list_path(platform::App& app) {
  auto state = app.try_state<AppState>();
  const std::string name = window_list_name(state ? state->chosen_server : std::nullopt);
  if (!state || state->data_dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(state->data_dir, ec);  // a failure shows in the write that follows
  return state->data_dir / name;
}

void save_window_list(platform::App& app) {
  if (lock_window_registry()->quitting) return;
  if (auto path = window_list_path(app)) save_window_list_to(*path);
}

void save_window_list_to(const std::filesystem::path& path) {
  Saved saved;
  {
    auto registry = lock_window_registry();
    if (registry->quitting) return;
    saved.reopen = registry->reopen;
    for (const Win& w : registry->windows)
      if (is_chat_window(w.label)) saved.windows.push_back(w);
    saved.windows.insert(saved.windows.end(), registry->pending.begin(), registry->pending.end());
    saved.last_size = registry->last_size;
  }
  if (auto written = write_pretty_json(path, encode_saved(saved)); !written)
    platform::log_warn(kTarget, "cannot save the window list: " + written.error().message());
}

}  // namespace quvo
