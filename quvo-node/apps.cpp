/*
 * Lists the desktop applications found in the XDG "applications" folders. application_dirs orders
 * the folders with the user's data home first, then $XDG_DATA_DIRS or its default. installed_apps
 * walks each folder recursively, derives each file's id and keeps its first occurrence. It then
 * asks entry_name whether the entry is a shown application and sorts the results by name.
 */
#include "apps.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "platform/base/user_folders.h"

namespace quvo::node {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  // The user's folder comes first, so its entries take precedence over system ones with the same
  // id.
  if (auto data_home = platform::user_data_home()) dirs.emplace_back(*data_home / "applications");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // Relative entries in XDG_DATA_DIRS are skipped.
    if (!dir.empty() && dir[0] == '/') dirs.emplace_back(fs::path(dir) / "applications");
    start = end + 1;
  }
  return dirs;
}

// Reads the [Desktop Entry] group; nullopt for entries that are not shown applications.
std::optional<std::string> entry_name(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line, name, type;
  bool in_entry = false, hidden = false;
  // Reading stops after 2000 lines, or at the first group header after [Desktop Entry], so keys in
  // later groups never count.
  for (int lines = 0; std::getline(in, line) && lines < 2000; ++lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      if (in_entry) break;
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // Only the exact key "Name" is used, so localized keys such as Name[de] are ignored.
    if (key == "Name") name = value;
    else if (key == "Type") type = value;
    else if ((key == "NoDisplay" || key == "Hidden") && value == "true") hidden = true;
  }
  if (type != "Application" || hidden) return std::nullopt;
  return name;
}

}  // namespace

std::vector<InstalledApp> installed_apps() {
  std::vector<InstalledApp> apps;
  std::set<std::string> seen;
  for (const auto& dir : application_dirs()) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      // For example, applications/kde/foo.desktop gets the id "kde-foo".
      std::string id = path.lexically_relative(dir).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      // The id is recorded before the entry is read, so a hidden entry in an earlier folder also
      // hides any later entry with that id.
      if (!seen.insert(id).second) continue;
      auto name = entry_name(path);
      if (!name) continue;
      apps.push_back({id, name->empty() ? id : *name});
    }
  }
  std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return apps;
}

}  // namespace quvo::node
