#include "link.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "http_client.h"
#include "log.h"

namespace quvo::node {

namespace {

using namespace std::chrono_literals;

constexpr double kMaxBackoffS = 30;
// Time on top of the held wait before a request counts as lost.
constexpr auto kAnswerGrace = 15s;

// The service's own sentence from a refusal, when it sent one.
std::string refusal_text(const HttpAnswer& answer) {
  const Json doc = Json::parse(answer.body, nullptr, false);
  const std::string message = string_member(doc, "message").value_or("");
  if (answer.status == 401)
    return "The service did not accept this computer's credentials" + (message.empty() ? "." : ": " + message);
  return "The service answered with HTTP " + std::to_string(answer.status) + (message.empty() ? "." : ": " + message);
}

}  // namespace

LinkTarget link_target(const Home& home) {
  LinkTarget target;
  const Json tokens = read_json(home.file("tokens.json")).value_or(Json());
  const Json config = read_json(home.file("config.json")).value_or(Json());
  std::string edge = string_member(config, "edge_url").value_or("");
  if (edge.empty()) edge = string_member(config, "api_url").value_or("");
  if (edge.starts_with("ws://")) edge = "http://" + edge.substr(5);
  if (edge.starts_with("wss://")) edge = "https://" + edge.substr(6);
  while (!edge.empty() && edge.back() == '/') edge.pop_back();
  target.device_id = string_member(tokens, "deviceId").value_or("");
  target.token = string_member(tokens, "token").value_or("");
  const bool web = edge.starts_with("http://") || edge.starts_with("https://");
  if (!web || target.device_id.empty() || target.token.empty()) return {};
  target.url = edge + "/v1/nodes/link";
  return target;
}

Link::Link(Home home, double started_at, int wait_s) : home_(std::move(home)), wait_s_(wait_s) {
  record_ = {{"state", "connecting"},
             {"since", static_cast<int64_t>(std::floor(started_at))},
             {"next_retry_s", nullptr},
             {"last_error", nullptr}};
}

Link::~Link() { stop(); }

void Link::start() {
  const LinkTarget target = link_target(home_);
  if (target.url.empty()) {
    set("stopped", now_seconds(), nullptr,
        "This computer has no credentials for the service. Connect it again from the Quvo AI app.");
    return;
  }
  set("connecting", now_seconds(), nullptr, nullptr);
  thread_ = std::thread([this, target] { run(target); });
}

void Link::stop() {
  stopping_ = true;
  wake_.notify_all();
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
  (void)write_private_file(home_.file("link.json"), copy.dump());
}

// Waits `seconds` unless the node stops first; false when it stops.
bool Link::pause(double seconds) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_.load(); });
}

void Link::run(const LinkTarget& target) {
  const std::vector<std::string> headers = {"Authorization: Bearer " + target.token};
  const auto interrupted = [this] { return stopping_.load(); };
  int failures = 0;
  bool linked = false;
  while (!stopping_) {
    // The first request of a link is answered at once, so "connected" never waits for a held one.
    const int wait = linked ? wait_s_ : 0;
    const Json body = {{"deviceId", target.device_id}, {"wait", wait}};
    auto answer = post_json(target.url, body.dump(), std::chrono::seconds(wait) + kAnswerGrace, interrupted, headers);
    if (stopping_) break;
    std::string error;
    if (!answer) {
      error = "The network connection to the service failed: " + answer.error();
    } else if (answer->status == 200) {
      if (!linked) log_line("linked to the service");
      linked = true;
      failures = 0;
      set("connected", now_seconds(), nullptr, nullptr);
      continue;
    } else if (answer->status == 403 &&
               string_member(Json::parse(answer->body, nullptr, false), "error").value_or("") == "revoked") {
      log_line("the account removed this computer");
      const Json revoked = {{"at", now_seconds()}, {"reason", "revoked"}};
      if (auto written = write_private_file(home_.file("revoked.json"), revoked.dump()); !written)
        log_line(written.error());
      set("revoked", now_seconds(), nullptr, "This computer was removed from the account.");
      return;
    } else {
      error = refusal_text(*answer);
    }
    if (linked || failures == 0)
      log_line((linked ? "the link to the service broke: " : "cannot link to the service: ") + error);
    linked = false;
    const double delay = std::min(kMaxBackoffS, std::pow(2.0, std::min(failures, 5)));
    ++failures;
    set("backoff", now_seconds(), delay, error);
    if (!pause(delay)) break;
    set("connecting", now_seconds(), nullptr, error);
  }
}

}  // namespace quvo::node
