#pragma once
// The HTTP fetch commands of the pages ("plugin:http|fetch", "fetch_send", "fetch_read_body",
// "fetch_cancel", "fetch_cancel_body") on libcurl. Each request URL must match the scopes of the
// grants that let the window call the command; otherwise it fails with
// "url not allowed on the configured scope: <url>" and nothing is sent.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/bridge/ipc.h"

namespace quvo::platform {

// Bodies are read by the page in parts ("fetch_read_body" answers the bytes received since the last
// read, and no bytes at the end; one read of a response waits at a time, and holds no thread while it
// waits); the transfer stays at most 4 MB ahead of the page's reads, and a response past 256 MB ends
// with kFetchTooLargeText.
inline constexpr std::uint64_t kFetchBodyLimit = 256ull << 20;
inline constexpr const char* kFetchTooLargeText = "The response is larger than 256 MB.";
inline constexpr const char* kBadMethodText = "The request method is not an HTTP method.";

// What one window may hold: requests made and not sent yet, each kept for the idle limit at most;
// and open responses (received, or not read to their end). A body the page leaves unread for the
// idle limit is dropped (a read that waits for the server does not count as unread; the transfer's
// own limits govern it), and a transfer that receives less than a byte a second for two minutes, or
// runs past the transfer limit, ends. Idle requests and bodies are let go on a timer.
inline constexpr std::size_t kMaxUnsentFetches = 32;
inline constexpr std::size_t kMaxOpenFetches = 32;
inline constexpr std::chrono::milliseconds kFetchIdleLimit{60000};
inline constexpr std::chrono::milliseconds kFetchTransferLimit{10 * 60 * 1000};
inline constexpr const char* kTooManyUnsentText = "Too many requests of this window wait to be sent.";
inline constexpr const char* kTooManyOpenText = "Too many responses of this window are open.";
inline constexpr const char* kNotReadText = "The page stopped reading the response.";
inline constexpr const char* kFetchTooLongText = "The response took longer than 10 minutes.";
inline constexpr const char* kReadWaitingText = "A read of this response is already waiting.";

// What all windows together may hold, so that more windows do not mean more memory, threads and
// descriptors: open responses (each holds a transfer's thread and sockets while it runs, and up to
// 4 MB read ahead), and the request data of requests not finished yet.
inline constexpr std::size_t kMaxOpenFetchesInHost = 64;
inline constexpr std::uint64_t kMaxFetchRequestBytes = 64ull << 20;
inline constexpr const char* kTooManyOpenInHostText = "Too many responses of all windows together are open.";
inline constexpr const char* kRequestsTooLargeText =
    "The unfinished requests of all windows together hold more than 64 MB.";

// Changes the idle and transfer limits (for the host's tests, which cannot wait minutes). A new
// transfer limit applies to transfers sent after the change.
void set_fetch_idle_limit(std::chrono::milliseconds limit);
void set_fetch_transfer_limit(std::chrono::milliseconds limit);

// What the fetch commands hold now, in all windows; for diagnostics and tests.
struct FetchLoad {
  std::size_t unsent = 0;   // requests made and not sent
  std::size_t open = 0;     // responses open to their page
  std::size_t running = 0;  // transfers whose thread still runs
  std::uint64_t request_bytes = 0;
};
FetchLoad fetch_load();

// Answers one fetch command; false for a name that is not one of them.
bool handle_http_command(std::string_view name, IpcCall& call);

// Ends the transfers and drops the bodies of the page in the window `owner` (its page went away).
void end_fetches_of(std::string_view owner);

}  // namespace quvo::platform
