/*
 * Keeps the configured link schemes, the current links and one listener in globals behind a single
 * mutex, and makes the program the desktop's handler for those schemes through GIO.
 * configure_deep_links must come first: until it sets the schemes, deep_link_from_args refuses
 * every link and registration has nothing to register. Later launches hand their arguments to
 * deliver_deep_link_args, which makes the link current and passes it to the listener.
 */
#include "platform/desktop/deep_link.h"

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <mutex>

#include "platform/base/gobject_ptr.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/net/url.h"

namespace quvo::platform {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_schemes;
std::vector<std::string> g_current;
std::function<void(const std::vector<std::string>&)> g_listener;

}  // namespace

void configure_deep_links(std::vector<std::string> schemes, const std::vector<std::string>& launch_args) {
  {
    std::lock_guard lock(g_mutex);
    g_schemes = std::move(schemes);
  }
  // The lock above is released first because deep_link_from_args takes g_mutex itself, and
  // std::mutex is not recursive.
  auto link = deep_link_from_args(launch_args);
  std::lock_guard lock(g_mutex);
  g_current = link ? std::vector<std::string>{*link} : std::vector<std::string>{};
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args) {
  // Only {program, link} qualifies; a launch with no argument, or with the link plus anything
  // else, yields nothing.
  if (args.size() != 2) return std::nullopt;
  auto url = Url::parse_limited(args[1]);
  if (!url) return std::nullopt;
  std::lock_guard lock(g_mutex);
  // The scheme must equal one configured string exactly; with no schemes configured every link is
  // refused.
  if (std::find(g_schemes.begin(), g_schemes.end(), url->scheme()) == g_schemes.end()) return std::nullopt;
  return url->href();
}

std::vector<std::string> current_deep_links() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

void listen_deep_links(std::function<void(const std::vector<std::string>&)> listener) {
  std::lock_guard lock(g_mutex);
  g_listener = std::move(listener);
}

void deliver_deep_link_args(const std::vector<std::string>& args) {
  auto link = deep_link_from_args(args);
  if (!link) return;
  std::function<void(const std::vector<std::string>&)> listener;
  {
    std::lock_guard lock(g_mutex);
    g_current = {*link};
    // The listener is copied under the lock and called after the lock is released, so it may call
    // current_deep_links or listen_deep_links without deadlocking.
    listener = g_listener;
  }
  if (listener) listener({*link});
}

namespace {

std::vector<std::string> configured_schemes() {
  std::lock_guard lock(g_mutex);
  return g_schemes;
}

std::string mime_types(const std::vector<std::string>& schemes) {
  std::string out;
  // Each scheme is followed by ';' in the given order: {"a", "b"} gives
  // "x-scheme-handler/a;x-scheme-handler/b;". Callers compare this exact string, so a reordered
  // scheme list counts as different.
  for (const auto& s : schemes) out += "x-scheme-handler/" + s + ";";
  return out;
}

bool serves(GDesktopAppInfo* info, const std::vector<std::string>& schemes) {
  const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info));
  for (const auto& s : schemes) {
    const std::string type = "x-scheme-handler/" + s;
    bool found = false;
    for (auto t = types; t && *t && !found; ++t) found = type == *t;
    if (!found) return false;
  }
  return true;
}

// The package's own entry, installed outside the user's data folder, when it takes every scheme.
GObjectPtr<GDesktopAppInfo> installed_entry(const std::string& desktop_id, const std::vector<std::string>& schemes) {
  // The first system data folder, in GLib's order, whose applications/<desktop_id> parses and
  // lists every scheme wins.
  for (const char* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) {
    const auto file = std::filesystem::path(*dir) / "applications" / desktop_id;
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
    if (info && serves(info.get(), schemes)) return info;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> register_schemes_with_desktop(const SchemeRegistration& r) {
  const std::vector<std::string> schemes = configured_schemes();
  // No schemes configured means nothing to register, and that counts as success.
  if (schemes.empty()) return {};
  // Without a home of its own (HOME and XDG_DATA_HOME not absolute) the user has no data folder to
  // hold an entry; a relative one would land wherever the program was started.
  if (!g_path_is_absolute(g_get_user_data_dir())) return {};
  const auto user_apps = std::filesystem::path(g_get_user_data_dir()) / "applications";

  // Earlier versions wrote the user's hidden entry under the package's own name, which hides the
  // package's entry from the application list; one in exactly that form is taken away.
  bool removed_old = false;
  const auto old_entry = user_apps / r.desktop_id;
  // Removed only when NoDisplay is "true" and MimeType matches the current scheme list exactly, so
  // an entry the user changed stays; removed_old is set only when the file really went away.
  if (auto old = read_desktop_entry(old_entry); old && old->count("NoDisplay") && old->at("NoDisplay") == "true" &&
                                                old->count("MimeType") && old->at("MimeType") == mime_types(schemes)) {
    std::error_code ec;
    removed_old = std::filesystem::remove(old_entry, ec);
  }

  GObjectPtr<GDesktopAppInfo> info = installed_entry(r.desktop_id, schemes);
  if (!info) {
    const auto path = user_apps / r.handler_id;
    DesktopKeys keys{{"Type", "Application"},
                     {"Version", "1.0"},
                     {"Name", r.display_name},
                     {"Exec", exec_line(r.program, {}, "%u")},
                     {"MimeType", mime_types(schemes)},
                     {"NoDisplay", "true"},
                     {"Terminal", "false"}};
    if (!r.icon.empty()) keys.push_back({"Icon", r.icon});
    auto present = read_desktop_entry(path);
    // Only Exec and MimeType decide a rewrite; a new display name or icon alone leaves the
    // existing file as it is.
    const bool same = present && present->count("Exec") && present->at("Exec") == exec_line(r.program, {}, "%u") &&
                      present->count("MimeType") && present->at("MimeType") == mime_types(schemes);
    if (!same) {
      if (auto written = write_desktop_entry(path, keys); !written) return written;
    }
    info.reset(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!info) return std::unexpected("the desktop entry " + path.string() + " cannot be read back");
  }
  for (const auto& s : schemes) {
    const std::string type = "x-scheme-handler/" + s;
    GObjectPtr<GAppInfo> current(g_app_info_get_default_for_type(type.c_str(), FALSE));
    // The user's choice, or ours from an earlier start; not the hidden entry just taken away.
    const char* current_id = current ? g_app_info_get_id(current.get()) : nullptr;
    // A scheme that already has a default keeps it, unless that default carries the id of the
    // hidden entry just removed; then the entry found here takes its place.
    if (current && !(removed_old && current_id && r.desktop_id == current_id)) continue;
    GError* raw = nullptr;
    // The first failure returns at once; schemes handled before it keep their new default.
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &raw)) {
      GErrorPtr error(raw);
      return std::unexpected(std::string(error->message));
    }
  }
  return {};
}

}  // namespace quvo::platform
