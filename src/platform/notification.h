#pragma once
// Plain desktop notifications: a title and a body, no actions, through the freedesktop notification
// service. Callable from any thread; a failure to show one is ignored.
#include <string>

namespace quvo::platform {

void show_notification(const std::string& title, const std::string& body);

}  // namespace quvo::platform
