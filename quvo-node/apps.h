#pragma once
// The desktop applications installed on this computer, found through their desktop entries in
// the XDG data folders ($XDG_DATA_HOME and $XDG_DATA_DIRS, "applications" in each).
#include <string>
#include <vector>

namespace quvo::node {

struct InstalledApp {
  std::string id;    // desktop-file id: the file's path below "applications" with "/" as "-", less ".desktop"
  std::string name;  // its Name entry, or the id
};

// Sorted by name; an id found in several folders is taken from the first folder that has it, as
// the desktop itself does. Hidden entries and those not shown in menus are left out.
std::vector<InstalledApp> installed_apps();

}  // namespace quvo::node
