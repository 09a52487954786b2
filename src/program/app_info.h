#pragma once
// AppInfo: what the web client learns first about the host: version, backend, chosen server and the
// features present.
#include <string>

#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo {

struct AppState;

// The body of the command `app_info`: a fresh compact object on every call, keys in this order:
// version, env, apiUrl, edgeUrl, webUrl, server, serverSwitch, os, deviceName, tray,
// updatesConfigured, nodeBundled, nativeApproval, logDir. Never fails.
Json app_info(platform::App& app, const AppState& state);
Json app_info(const AppState& state);

// "linux" on this build.
std::string_view platform_name();

}  // namespace quvo
