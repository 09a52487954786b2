#pragma once
// A small HTTP client on libcurl for the whole program: plain GET with a cap on the body, and a
// JSON POST. Redirects are never followed, every request has one time-out for the whole exchange
// (connecting, sending and reading the body to its end), only http and https are spoken, and TLS
// checks against the system's trust roots.
#include <chrono>
#include <cstdint>
#include <expected>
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
  enum class Kind { Transport, TooLarge };
  Kind kind = Kind::Transport;
  std::string message;  // libcurl's description, e.g. "Operation timed out after 10000 milliseconds ..."
};

struct GetOptions {
  std::chrono::milliseconds timeout{10000};
  size_t max_body = SIZE_MAX;  // more bytes than this fail the request with Kind::TooLarge
  Headers headers;
};

// A GET without a body. The body is read piece by piece and the request stops as soon as it holds
// more than `max_body` bytes.
std::expected<Response, Error> get(std::string_view url, const GetOptions& options);

// A POST of `json` with "content-type: application/json".
std::expected<Response, Error> post_json(std::string_view url, std::string_view json, std::chrono::milliseconds timeout,
                                         const Headers& headers = {});

}  // namespace quvo::platform::http
