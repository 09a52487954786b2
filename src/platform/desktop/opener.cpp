#include "platform/desktop/opener.h"

#include <gio/gio.h>

#include "platform/base/gobject_ptr.h"
#include "platform/base/utf8.h"

namespace quvo::platform {

std::expected<void, std::string> open_uri(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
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
