#include "link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "address.h"
#include "node/home_files.h"
#include "platform/base/socket_owner.h"

namespace quvo::node {

namespace {

using namespace std::chrono_literals;

constexpr double kMaxBackoffS = 30;
// Time on top of the held wait before a request counts as lost.
constexpr auto kAnswerGrace = 15s;

// The service's own sentence from a refusal, when it sent one, cut to what one line can hold.
std::string refusal_text(const HttpAnswer& answer) {
  const Json doc = Json::parse(answer.body, nullptr, false);
  const std::string message = server_words(string_member(doc, "message").value_or(""));
  if (answer.status == 401)
    return "The service did not accept this computer's credentials" + (message.empty() ? "." : ": " + message);
  return "The service answered with HTTP " + std::to_string(answer.status) + (message.empty() ? "." : ": " + message);
}

bool says_revoked(const HttpAnswer& answer) {
  return answer.status == 403 &&
         string_member(Json::parse(answer.body, nullptr, false), "error").value_or("") == "revoked";
}

// "<address>/v1/nodes/link" over http(s) for an address the token may go to; else the sentence why not.
std::expected<std::string, std::string> link_url(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  const std::string shown = server_words(text);
  auto url = service_address(text, /*local_network=*/true);
  if (!url && url.error() == AddressFault::NotWeb)
    return std::unexpected("The service address " + shown + " is not a web address. Connect this computer again.");
  if (!url)
    return std::unexpected("The service address " + shown +
                           " must use https: plain http is used only on this computer and the local network.");
  std::string path(url->pathname());
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string_view scheme = url->scheme();
  const bool secure = scheme == "https" || scheme == "wss";
  const std::string origin = url->origin();
  return (secure ? "https" : "http") + origin.substr(origin.find("://")) + path + "/v1/nodes/link";
}

bool peer_on_loopback(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return true;  // unknown: the careful answer
  if (peer.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr) >> 24) == 127;
  if (peer.ss_family != AF_INET6) return true;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

}  // namespace

LinkTarget link_target(const Home& home) {
  LinkTarget target;
  const Json tokens = read_json(home.file(node_home::kTokensFile)).value_or(Json());
  const Json config = read_json(home.file(node_home::kConfigFile)).value_or(Json());
  target.device_id = string_member(tokens, "deviceId").value_or("");
  target.token = string_member(tokens, "token").value_or("");
  if (target.device_id.empty() || target.token.empty()) {
    target.refusal = "This computer has no credentials for the service. Connect it again from the Quvo AI app.";
    return target;
  }
  const std::string api = string_member(config, "api_url").value_or("");
  std::string edge = string_member(config, "edge_url").value_or("");
  if (edge.empty()) edge = api;
  auto url = link_url(edge);
  if (!url) {
    target.refusal = url.error();
    return target;
  }
  target.url = *url;
  target.confirm_url = link_url(api).value_or("");
  return target;
}

std::optional<std::string> refuse_foreign_listener(int fd) {
  const auto owner = platform::tcp_peer_owner(fd);
  // Root can read the token in the home anyway; its listeners include a container's published port.
  if (owner) {
    if (*owner == ::getuid() || *owner == 0) return std::nullopt;
    return "Another account of this computer listens at the service's address; the link does not send it "
           "this computer's credentials.";
  }
  // The kernel shows no socket for a peer on another computer.
  if (!peer_on_loopback(fd)) return std::nullopt;
  return "The account that listens at the service's address on this computer cannot be told; the link does not "
         "send it this computer's credentials.";
}

LinkClock steady_link_clock() {
  return {steady_seconds, [](StopFlag& stop, double s) { return stop.wait(s); }};
}

Link::Link(Home home, double started_at, int wait_s, LinkClock clock)
    : home_(std::move(home)), wait_s_(wait_s), clock_(std::move(clock)) {
  record_ = {{"state", "connecting"},
             {"since", static_cast<int64_t>(std::floor(started_at))},
             {"next_retry_s", nullptr},
             {"last_error", nullptr}};
}

Link::~Link() { stop(); }

void Link::start() {
  const LinkTarget target = link_target(home_);
  if (!target.refusal.empty()) {
    log_line("not linking to the service: " + target.refusal);
    set("stopped", now_seconds(), nullptr, target.refusal);
    return;
  }
  set("connecting", now_seconds(), nullptr, nullptr);
  thread_ = std::thread([this, target] { run(target); });
}

void Link::stop() {
  stop_.stop();
  if (!thread_.joinable()) return;
  thread_.join();
  if (record()["state"] != "revoked") set("stopped", now_seconds(), nullptr, nullptr);
}

Json Link::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void Link::set(const std::string& state, double since, Json next_retry_s, Json last_error) {
  Json copy;
  {
    std::lock_guard lock(mutex_);
    if (record_["state"] == state && state == "connected") return;
    record_ = {{"state", state},
               {"since", static_cast<int64_t>(std::floor(since))},
               {"next_retry_s", std::move(next_retry_s)},
               {"last_error", std::move(last_error)}};
    copy = record_;
  }
  (void)write_private_file(home_.file(node_home::kLinkFile), copy.dump());
}

// Whatever answers on the edge address could say "revoked"; the API address, asked with the same
// credentials, has the last word.
bool Link::revocation_confirmed(const LinkTarget& target, const std::vector<std::string>& headers) {
  if (target.confirm_url.empty()) return false;
  const Json body = {{"deviceId", target.device_id}, {"wait", 0}};
  auto answer = api_.post_json(
      target.confirm_url, body.dump(), kAnswerGrace, [this] { return stop_.stopped(); }, headers);
  return answer && says_revoked(*answer);
}

void Link::run(const LinkTarget& target) {
  const std::vector<std::string> headers = {"Authorization: Bearer " + target.token};
  const auto interrupted = [this] { return stop_.stopped(); };
  int failures = 0;
  bool linked = false;
  // Whether the last break was told in the log, so that the link that mends it is told as well.
  bool break_told = true;
  while (!stop_.stopped()) {
    // The first request of a link is answered at once, so "connected" never waits for a held one.
    const int wait = linked ? wait_s_ : 0;
    const Json body = {{"deviceId", target.device_id}, {"wait", wait}};
    const double asked_at = clock_.now();
    auto answer =
        edge_.post_json(target.url, body.dump(), std::chrono::seconds(wait) + kAnswerGrace, interrupted, headers);
    if (stop_.stopped()) break;
    std::string error;
    if (!answer) {
      error = "The network connection to the service failed: " + server_words(answer.error());
    } else if (answer->status == 200) {
      if (!linked && break_told) log_line("linked to the service");
      linked = true;
      failures = 0;
      set("connected", now_seconds(), nullptr, nullptr);
      // A held request answered at once is not being held: asking again at once would have the node
      // ask without pause.
      const double took = clock_.now() - asked_at;
      if (wait > 0 && took < kMinLinkGapS && clock_.wait(stop_, kMinLinkGapS - took)) break;
      continue;
    } else if (says_revoked(*answer)) {
      if (revocation_confirmed(target, headers)) {
        log_line("the account removed this computer");
        const Json revoked = {{"at", now_seconds()}, {"reason", "revoked"}};
        if (auto written = write_private_file(home_.file(node_home::kRevokedFile), revoked.dump()); !written)
          log_line(written.error());
        set("revoked", now_seconds(), nullptr, "This computer was removed from the account.");
        return;
      }
      if (stop_.stopped()) break;
      error =
          "The edge address answered that this computer was removed from the account, but the service did "
          "not confirm it.";
    } else {
      error = refusal_text(*answer);
    }
    if (linked || failures == 0) {
      // An edge that keeps breaking would otherwise fill the log: one line a minute says how often.
      if (auto untold = breaks_.admit(clock_.now())) {
        log_line((linked ? "the link to the service broke: " : "cannot link to the service: ") + error +
                 (*untold ? " (" + std::to_string(*untold) + " more breaks since the last line)" : ""));
        break_told = true;
      } else {
        break_told = false;
      }
    }
    linked = false;
    const double delay = std::min(kMaxBackoffS, std::pow(2.0, std::min(failures, 5)));
    ++failures;
    set("backoff", now_seconds(), delay, error);
    if (clock_.wait(stop_, delay)) break;
    set("connecting", now_seconds(), nullptr, error);
  }
}

}  // namespace quvo::node
