#pragma once
// The HTTP fetch commands of the pages ("plugin:http|fetch", "fetch_send", "fetch_read_body",
// "fetch_cancel", "fetch_cancel_body") on libcurl. Each request URL must match the scopes of the
// grants that let the window call the command; otherwise it fails with
// "url not allowed on the configured scope: <url>" and nothing is sent.
#include <cstdint>
#include <string_view>

#include "platform/ipc.h"

namespace quvo::platform {

// Bodies are read by the page in parts ("fetch_read_body" answers the bytes received since the last
// read, and no bytes at the end); the transfer stays at most 4 MB ahead of the page's reads, and a
// response past 256 MB ends with kFetchTooLargeText.
inline constexpr std::uint64_t kFetchBodyLimit = 256ull << 20;
inline constexpr const char* kFetchTooLargeText = "The response is larger than 256 MB.";
inline constexpr const char* kBadMethodText = "The request method is not an HTTP method.";

// Answers one fetch command; false for a name that is not one of them.
bool handle_http_command(std::string_view name, IpcCall& call);

// Ends the transfers and drops the bodies of the page in the window `owner` (its page went away).
void end_fetches_of(std::string_view owner);

}  // namespace quvo::platform
