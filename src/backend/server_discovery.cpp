// Server discovery and choice, and the chosen server's place in the security policy.
#include "backend/server.h"
#include "context/context.h"
#include "platform/app/app.h"
#include "platform/base/atomic_write.h"
#include "platform/base/io_error.h"
#include "platform/base/utf8.h"
#include "platform/net/http.h"

namespace quvo {

namespace {

constexpr size_t kLargestAnswer = 16384;
constexpr const char* kNotAllowed = "This server address is not allowed.";

void replace_first(std::string& text, std::string_view what, std::string_view with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

std::string widen_csp(const ServerChoice& choice, std::string policy) {
  std::string origins;
  for (const auto& o : server_origins(choice)) {
    if (!origins.empty()) origins += ' ';
    origins += o;
  }
  std::string websocket;
  if (const auto edge = parse_server_url(choice.edgeUrl)) {
    websocket = edge->origin();
    replace_first(websocket, "http", "ws");
  }
  replace_first(policy, "connect-src ", "connect-src " + origins + " " + websocket + " ");
  replace_first(policy, "img-src ", "img-src " + origins + " ");
  return policy;
}

void server_csp(const ServerChoice& choice, Context& context) {
  // This build has one policy text and no development policy.
  if (!context.csp.empty()) context.csp = widen_csp(choice, std::move(context.csp));
}

Json to_json(const Answer& answer) {
  Json j = Json::object();
  j["status"] = answer.status;
  j["body"] = answer.body;
  return j;
}

std::expected<Answer, std::string> server_discover(std::string_view server, std::chrono::milliseconds timeout) {
  const auto origin = validate_server_origin(server);
  if (!origin) return std::unexpected(kNotAllowed);
  const auto url = platform::Url::parse("/.well-known/quvo.json", &*origin);
  if (!url) return std::unexpected(url.error());
  platform::http::GetOptions options;
  options.timeout = timeout;
  options.max_body = kLargestAnswer;
  options.headers = {{"accept", "application/json"}};
  auto response = platform::http::get(url->href(), options);
  if (!response) {
    if (response.error().kind == platform::http::Error::Kind::TooLarge)
      return std::unexpected("The answer is too large.");
    return std::unexpected(response.error().message);
  }
  return Answer{response->status, platform::utf8_lossy(response->body)};
}

std::expected<void, std::string> server_choose_steps(std::string_view identifier,
                                                     const std::optional<ServerChoice>& server,
                                                     const std::function<void()>& stop_node,
                                                     const std::function<void()>& restart) {
  if (env_overridden()) return std::unexpected("The server is set by this computer's environment.");
  if (server && !server_choice_is_valid(*server)) return std::unexpected(kNotAllowed);
  const auto folder = data_dir(identifier);
  if (!folder) return std::unexpected("No app data folder.");
  if (auto written = write_server_choice(*folder, server); !written)
    return std::unexpected(platform::os_error_text(written.error().value()));
  stop_node();
  restart();
  return {};
}

}  // namespace quvo
