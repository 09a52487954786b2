#pragma once
// AppInfo: what the web client learns first about the host: version, backend, chosen server and the
// features present.
#include <string>

#include "platform/base/json.h"

namespace quvo {

struct AppState;

// The body of the command `app_info`: a fresh compact object on every call, keys in this order:
// version, env, apiUrl, edgeUrl, webUrl, server, serverSwitch, os, deviceName, tray,
// updatesConfigured, nodeBundled, nativeApproval, logDir. Never fails.
Json app_info(const AppState& state);

// "linux" on this build.
std::string_view platform_name();

// Runs the `hostname` program on the blocking pool, so that the first device_name, which the first
// app_info of the first page needs on the main thread, finds its output ready.
void prepare_device_name();

}  // namespace quvo
