#pragma once
// A small HTTP client on libcurl for the whole program: plain GET and a JSON POST, each with a cap
// on the answer's body that holds while it arrives (memory follows the bytes received, never the
// length a server announces). Redirects are never followed, every request has one time-out for the whole exchange
// (connecting, sending and reading the body to its end), only http and https are spoken, and TLS
// checks against the system's trust roots.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvo::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  uint16_t status = 0;  // whatever the server answered, redirects included
  std::string body;     // raw bytes
};

struct Error {
  // Unfinished: the body was still arriving when the request's time-out ended.
  enum class Kind { Transport, TooLarge, TooSlow, Unfinished };
  Kind kind = Kind::Transport;
  std::string message;  // a sentence for a person, e.g. "The server did not answer in time."
  std::string detail;   // libcurl's own text, e.g. "Operation timed out after 10000 milliseconds ...", for logs
};

inline constexpr const char* kUnfinishedText = "The server's answer did not arrive whole in time.";

// What a read holds unless its caller says otherwise: enough for any small JSON answer.
inline constexpr size_t kDefaultMaxBody = 1u << 20;

struct GetOptions {
  std::chrono::milliseconds timeout{10000};
  size_t max_body = kDefaultMaxBody;  // more bytes than this (or a larger Content-Length) fail with Kind::TooLarge
  Headers headers;
  std::chrono::milliseconds connect_timeout{0};  // 0: only `timeout` bounds the connection
  // A transfer slower than `stall_bytes_per_second` for `stall_time` fails; 0 turns the check off.
  size_t stall_bytes_per_second = 0;
  std::chrono::seconds stall_time{0};
  // From this long into the transfer on, a body that cannot arrive within `timeout` at the rate of
  // the last `rate_window` fails with Kind::TooSlow at once; a body without an announced length is
  // judged as if it were `max_body` long. 0 turns the check off.
  std::chrono::milliseconds judge_rate_after{0};
  std::chrono::milliseconds rate_window{20000};
  int max_redirects = 0;                     // redirects followed; 0 follows none
  std::string redirect_protocols = "https";  // schemes a followed redirect may lead to
  std::string ca_file;                       // a PEM bundle trusted besides the system's roots
  // Sees each piece of the body where it is kept, e.g. to hash a large body on another thread while
  // it arrives: the bytes stay in place until `on_end` has run.
  std::function<void(std::string_view)> on_piece;
  // Runs once the transfer has ended, whatever its outcome, before the body is handed back or let go.
  std::function<void()> on_end;
};

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown one.
std::string_view reason_phrase(uint16_t status);

// A GET without a body. The body is read piece by piece and the request stops as soon as it holds
// more than `max_body` bytes.
std::expected<Response, Error> get(std::string_view url, const GetOptions& options);

// A POST of `json` with "content-type: application/json"; an answer over `max_body` bytes fails with
// Kind::TooLarge.
std::expected<Response, Error> post_json(std::string_view url, std::string_view json, std::chrono::milliseconds timeout,
                                         const Headers& headers = {}, size_t max_body = kDefaultMaxBody);

}  // namespace quvo::platform::http
