#pragma once
// The node's one HTTP exchange with the service: a JSON POST with a time-out for the whole request,
// no redirects, http and https only, TLS checked against the system's trust roots.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::node {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// `interrupted` is asked while the request is under way; when it answers true the request stops and
// fails with "interrupted". `headers` are extra "Name: value" lines.
std::expected<HttpAnswer, std::string> post_json(const std::string& url, std::string_view body,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& interrupted = {},
                                                 const std::vector<std::string>& headers = {});

}  // namespace quvo::node
