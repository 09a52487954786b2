#include "platform/desktop/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include "platform/base/gobject_ptr.h"
#include "platform/base/utf8.h"

namespace quvo::platform {

namespace {

// Runs in the started program before it is executed: a session of its own, so that the terminal's
// Ctrl-C or hang-up that ends this program leaves the browser and its tabs alone.
void own_session(gpointer) { ::setsid(); }

// The handler the desktop names for the URI: the one of its scheme, else the file's default handler.
GAppInfo* default_handler(const std::string& uri, GError** error) {
  GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
  if (scheme && *scheme.get())
    if (GAppInfo* info = g_app_info_get_default_for_uri_scheme(scheme.get())) return info;
  GObjectPtr<GFile> file(g_file_new_for_uri(uri.c_str()));
  return g_file_query_default_handler(file.get(), nullptr, error);
}

}  // namespace

std::expected<void, std::string> open_uri(const std::string& uri) {
  GError* raw = nullptr;
  GObjectPtr<GAppInfo> info(default_handler(uri, &raw));
  GErrorPtr lookup(raw);
  raw = nullptr;
  bool launched = false;
  if (info && G_IS_DESKTOP_APP_INFO(info.get())) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    launched =
        g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                  own_session, nullptr, nullptr, nullptr, &raw);
  } else {
    // No entry of this computer's own to start (a portal, or no handler at all): GIO decides.
    launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  }
  if (!launched) {
    GErrorPtr error(raw);
    return std::unexpected(error ? std::string(error->message) : std::string("the link could not be opened"));
  }
  return {};
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  // Bytes that are not UTF-8 become U+FFFD before the path becomes a URI.
  GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  if (!uri) return std::unexpected(std::string("the folder could not be opened"));
  return open_uri(utf8_lossy(uri.get()));
}

}  // namespace quvo::platform
