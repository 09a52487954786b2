#include "platform/desktop/desktop_entry.h"

#include <glib.h>

#include <memory>

#include "platform/base/gobject_ptr.h"

namespace quvo::platform {
namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileUnref {
  void operator()(GKeyFile* k) const {
    if (k) g_key_file_unref(k);
  }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileUnref>;

bool is_reserved(char c) { return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

}  // namespace

std::string exec_quote(std::string_view arg) {
  bool quote = arg.empty();
  for (char c : arg) quote = quote || is_reserved(c);
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view field_code) {
  // GLib looks for the program of an entry before it turns "%%" back into "%", and drops an entry
  // whose program it cannot find; a path holding "%" therefore goes through sh, which GLib finds, and
  // which runs its first operand as the program whatever it holds (env would read one with "=" as a
  // variable to set).
  std::string line;
  if (program.string().find('%') != std::string::npos) line = "sh -c " + exec_quote("exec \"$0\" \"$@\"") + " ";
  line += exec_quote(program.string());
  for (const auto& a : args) line += " " + exec_quote(a);
  if (!field_code.empty()) line += " " + std::string(field_code);
  return line;
}

std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, const DesktopKeys& keys) {
  KeyFilePtr file(g_key_file_new());
  // g_key_file_set_string adds the key-file escapes ("\\" for a backslash, "\s" for a leading blank).
  for (const auto& [key, value] : keys) g_key_file_set_string(file.get(), kGroup, key.c_str(), value.c_str());
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(file.get(), &length, nullptr));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  GError* raw = nullptr;
  if (!g_file_set_contents(path.c_str(), data.get(), static_cast<gssize>(length), &raw)) {
    GErrorPtr error(raw);
    return std::unexpected(std::string(error->message));
  }
  return {};
}

std::expected<std::map<std::string, std::string>, std::string> read_desktop_entry(const std::filesystem::path& path) {
  KeyFilePtr file(g_key_file_new());
  GError* raw = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &raw)) {
    GErrorPtr error(raw);
    return std::unexpected(std::string(error->message));
  }
  std::map<std::string, std::string> out;
  gsize count = 0;
  std::unique_ptr<gchar*, decltype(&g_strfreev)> keys(g_key_file_get_keys(file.get(), kGroup, &count, nullptr),
                                                      g_strfreev);
  for (gsize i = 0; keys && i < count; ++i) {
    GCharPtr value(g_key_file_get_string(file.get(), kGroup, keys.get()[i], nullptr));
    if (value) out[keys.get()[i]] = value.get();
  }
  return out;
}

}  // namespace quvo::platform
