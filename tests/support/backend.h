#pragma once
// The local backend (tests/fixtures/backend.mjs) as a child of the test: started with its options on
// a free port, its origin and control token read from its first two lines, steered and read through
// its control routes with that token, and stopped at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/process.h"
#include "platform/net/http.h"

namespace quvo::test {

class LocalBackend {
 public:
  // `options` are the backend's own (--pairing MODE, --after MS, ...).
  explicit LocalBackend(std::vector<std::string> options = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    platform::Command command;
    command.program = "node";
    command.args = {QUVO_FIXTURES_DIR "/backend.mjs", "--port", "0", "--lifetime", "600"};
    command.args.insert(command.args.end(), options.begin(), options.end());
    command.out = platform::Stdio::from(out[1]);
    command.err = platform::Stdio::null();
    auto child = platform::Child::spawn(command);
    ::close(out[1]);
    if (child) child_.emplace(std::move(*child));
    // "listening ORIGIN", then "control-token TOKEN".
    std::string lines[2];
    for (auto& line : lines) {
      char c;
      pollfd p{out[0], POLLIN, 0};
      while (child_ && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    }
    ::close(out[0]);
    if (lines[0].starts_with("listening ")) origin_ = lines[0].substr(10);
    if (lines[1].starts_with("control-token ")) token_ = lines[1].substr(14);
  }
  ~LocalBackend() {
    if (!child_) return;
    child_->signal(SIGTERM);
    (void)child_->wait();
  }
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // "http://127.0.0.1:PORT", empty when it did not start.
  const std::string& origin() const { return origin_; }

  // Every request received so far: [{"method","path","body","at"}].
  Json requests() const { return get("/_control/requests"); }
  // The requests to `path`, their bodies parsed.
  std::vector<Json> bodies_of(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : requests())
      if (r.value("path", "") == path) out.push_back(Json::parse(r.value("body", ""), nullptr, false));
    return out;
  }
  // Every pairing: [{"pairingId","code","status","name"}].
  Json pairings() const { return get("/_control/pairings"); }
  // The account's computers: [{"deviceId","name","revoked","linked"}].
  Json devices() const { return get("/_control/devices"); }
  // "approve", "decline", "expire" (the newest open pairing, or the one `body` names) or "mode".
  bool control(const std::string& action, const Json& body = Json::object()) const {
    return !steer(action, body).is_discarded();
  }
  // A control route's answer, or a discarded value when it refused: "signin" answers the newest
  // waiting browser sign-in as its page's button would ({"action": "deny"} for Cancel): {"link"}.
  Json steer(const std::string& action, const Json& body = Json::object()) const {
    auto r = platform::http::post_json(origin_ + "/_control/" + action, body.dump(), std::chrono::seconds(5),
                                       {{"x-control-token", token_}});
    if (!r || r->status != 200) return Json(Json::value_t::discarded);
    return Json::parse(r->body, nullptr, false);
  }

 private:
  Json get(const std::string& path) const {
    platform::http::GetOptions options;
    options.headers = {{"x-control-token", token_}};
    auto r = platform::http::get(origin_ + path, options);
    if (!r || r->status != 200) return Json::array();
    return Json::parse(r->body, nullptr, false);
  }

  std::optional<platform::Child> child_;
  std::string origin_, token_;
};

}  // namespace quvo::test
