#pragma once
// Large raw bodies handed over by the bridge's web-process part. Sent as requests of a custom scheme,
// a body crosses WebKit at about a hundred megabytes a second, one paced piece per round trip; the
// web-process part writes the page's bytes into a socket instead, whose other end it hands the host
// for the same token and page. The host answers with a ticket, the page's call names that ticket
// ("x-quvo-given") and its length, and the call's command reads the bytes from the socket as a
// stream, as it reads the pieces of a body sent in requests.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/main_loop.h"
#include "platform/base/unique_fd.h"
#include "platform/bridge/byte_stream.h"

typedef struct _WebKitWebView WebKitWebView;

namespace quvo::platform {

inline constexpr std::string_view kGivenHeader = "x-quvo-given";
// A page's bridge names its ticket at once, so more than a few bodies waiting for their calls, or
// one left for seconds, is a page that does not.
inline constexpr std::size_t kMaxWaitingGiven = 4;
inline constexpr unsigned kGivenLifeSeconds = 10;
inline constexpr const char* kGivenWaitingText = "Too many bodies wait for their calls in this page.";
inline constexpr const char* kGivenNotWaitingText = "That body is not waiting here.";

// The bodies handed over and not yet claimed by a call, by ticket. Main thread only.
class GivenBodies {
 public:
  // Keeps the socket for a body of `length` bytes from the page of `view`; the ticket, or why not.
  std::expected<std::string, std::string> add(WebKitWebView* view, UniqueFd socket, std::uint64_t length);
  // The socket of the ticket's body, taken once, when it came from the page of `view` with `length` bytes.
  std::expected<UniqueFd, std::string> take(WebKitWebView* view, std::string_view ticket, std::uint64_t length);
  // A page that goes away takes its bodies with it; its web-process part then stops writing.
  void end_of(WebKitWebView* view);

 private:
  struct Waiting {
    WebKitWebView* view;
    std::uint64_t length;
    UniqueFd socket;
    LoopSource expiry;
  };
  std::map<std::string, Waiting, std::less<>> waiting_;
};

// The body as its command reads it: each piece is read from the socket when it is asked for, so
// the bytes wait in the socket, and the page's part waits to write more, until the command has room.
// A body that ends short, or stops arriving, fails; a reader that lets go closes the socket, so the
// web-process part stops writing.
std::shared_ptr<ByteReader> socket_reader(UniqueFd socket, std::uint64_t length);

}  // namespace quvo::platform
