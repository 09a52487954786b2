#pragma once
// The run-time capability that lets the main and chat windows fetch from a chosen server.
#include <expected>
#include <string>

#include "backend/server.h"
#include "platform/app/app.h"

namespace quvo {

// Adds the capability "chosen-server" (windows "main" and "win-*", fetch to the server's origins).
std::expected<void, std::string> chosen_server_capability(const ServerChoice& choice, platform::App& app);

}  // namespace quvo
