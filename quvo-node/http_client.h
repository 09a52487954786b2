#pragma once
// The node's HTTP exchanges with the service: JSON POSTs with a time-out for the whole request, no
// redirects, http and https only, TLS checked against the system's trust roots.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::node {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Asked about the connected socket before each request goes out on it, new or reused; a sentence
// refuses the request, which then fails with that sentence.
using PeerCheck = std::function<std::optional<std::string>(int fd)>;

// One client keeps its connection open between requests, so a link that renews its request at once
// does not open a new connection each time. One thread at a time uses a client.
class HttpClient {
 public:
  explicit HttpClient(PeerCheck check_peer = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `interrupted` is asked while the request is under way; when it answers true the request stops
  // and fails with "interrupted". `headers` are extra "Name: value" lines.
  std::expected<HttpAnswer, std::string> post_json(const std::string& url, std::string_view body,
                                                   std::chrono::milliseconds timeout,
                                                   const std::function<bool()>& interrupted = {},
                                                   const std::vector<std::string>& headers = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One request on a connection of its own.
std::expected<HttpAnswer, std::string> post_json(const std::string& url, std::string_view body,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& interrupted = {},
                                                 const std::vector<std::string>& headers = {});

}  // namespace quvo::node
