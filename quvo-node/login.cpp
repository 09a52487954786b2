// The `login` sub-command: pairs this computer with an account. It asks the service for a pairing
// code, prints it, waits while the user approves it on another device, and on approval writes the
// credentials, the pairing record and the service addresses into the node home.
//
// The exchange, on the service's API address:
//   POST /v1/nodes/pair/start  {"name","platform","version"}
//        -> {"pairingId","code","url","expiresIn","interval","pollToken"}
//   POST /v1/nodes/pair/poll   {"pairingId","pollToken"}
//        -> {"status":"pending"|"declined"|"expired"|"cancelled"}
//           or {"status":"approved","deviceId","token","approvedBy":{"email"}}
//   POST /v1/nodes/pair/cancel {"pairingId"}   (sent when the pairing is stopped by a signal)
// A refusal is any other status with {"error": code, "message": text}; "upgrade_required" means the
// account's plan has no room for another computer.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "address.h"
#include "commands.h"
#include "http_client.h"
#include "node/home_files.h"
#include "pairing_files.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

#ifndef QUVO_NODE_VERSION
#define QUVO_NODE_VERSION "0.0.0"
#endif

namespace quvo::node {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = 15s;
// Short enough to finish inside the 3 s the app gives a stopped login before it kills it.
constexpr auto kCancelTimeout = 2s;
// Polling goes on through network failures and server errors for this long before the pairing is
// given up.
constexpr auto kNetworkPatience = 30s;
// No code lives longer than this, whatever lifetime the service announces.
constexpr auto kLongestCodeLifetime = std::chrono::hours(24);

struct LoginOptions {
  bool json = false, force = false, lan_http = false;
  std::string api, edge, name;
};

struct Failure {
  std::string code, message;
  int exit_code = kExitFailed;
};

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The service addresses when --api and --edge are not given, from the variables the app reads.
std::pair<std::string, std::string> backend_from_environment() {
  const std::string api = env_text("MORLU_API_URL"), edge = env_text("MORLU_EDGE_URL");
  if (!api.empty() && !edge.empty()) return {api, edge};
  const std::string env = platform::ascii_lower(env_text("MORLU_ENV"));
  if (env == "staging") return {"https://api.staging.morlu.ai", "https://edge.staging.morlu.ai"};
  if (env == "local") {
    std::string host = env_text("QUVO_LOCAL_HOST");
    if (host.empty() || host.find_first_of(" /?#@") != std::string::npos) host = "localhost";
    if (host == "::1") host = "[::1]";
    return {"http://" + host + ":18080", "http://" + host + ":18081"};
  }
  return {std::string(kProductionApiUrl), "https://edge.morlu.ai"};
}

// The shape of a pairing code the app accepts: eight letters or digits, or four, "-" and four.
bool is_pairing_code(const std::string& code) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (code.size() == 8) return std::all_of(code.begin(), code.end(), alnum);
  if (code.size() != 9 || code[4] != '-') return false;
  return std::all_of(code.begin(), code.begin() + 4, alnum) && std::all_of(code.begin() + 5, code.end(), alnum);
}

// Text that can stand inside one output line: no line breaks or other control characters.
bool one_line(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Credentials travel over plain http only to this computer, or to a server on the local network
// that the user chose (--lan-http).
std::optional<Failure> check_address(const std::string& url, bool lan_http) {
  const auto checked = service_address(url, lan_http);
  if ((!checked && checked.error() == AddressFault::NotWeb) ||
      (checked && checked->scheme() != "http" && checked->scheme() != "https"))
    return Failure{"bad_address", "The service address " + url + " is not an http or https address.", kExitUsage};
  if (!checked) return Failure{"insecure_address", "The service address " + url + " must use https.", kExitFailed};
  return std::nullopt;
}

// SIGINT and SIGTERM arrive through a descriptor, so waits and requests can notice them.
class Interrupts {
 public:
  Interrupts() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    fd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  // Waits up to `wait` for a signal; its number, or 0.
  int wait_for(std::chrono::milliseconds wait) {
    if (signal_) return signal_;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      signalfd_siginfo info{};
      if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        signal_ = static_cast<int>(info.ssi_signo);
    }
    return signal_;
  }
  int received() { return wait_for(0ms); }

 private:
  int fd_ = -1;
  int signal_ = 0;
};

// The member `key` of an object, or null; the service's answers are not trusted to have a shape.
Json member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? Json(nullptr) : *it;
}

class Reporter {
 public:
  explicit Reporter(bool json) : json_(json) {}

  void code(const std::string& code, const Json& answer) {
    Json url = member(answer, "url");
    if (url.is_string() && !one_line(url.get<std::string>())) url = nullptr;
    const Json expires = member(answer, "expiresIn");
    if (json_) {
      Json event = {{"event", "code"}, {"code", code}};
      if (url.is_string()) event["url"] = url;
      if (expires.is_number_unsigned()) event["expiresIn"] = expires;
      event["pairingId"] = member(answer, "pairingId");
      line(event.dump());
      return;
    }
    std::string text = "To connect this computer, enter the code " + code;
    if (url.is_string()) text += " at " + url.get<std::string>();
    if (expires.is_number_unsigned())
      text += " within " + std::to_string((expires.get<uint64_t>() + 59) / 60) + " minutes";
    line(text + ".");
    line("Waiting for approval...");
  }

  void approved(const std::string& name, const std::string& email) {
    if (json_) {
      Json event = {{"event", "approved"}};
      if (!email.empty()) event["approvedBy"] = {{"email", email}};
      line(event.dump());
      return;
    }
    line("Paired as " + name + (email.empty() ? "" : " (approved by " + email + ")") + ".");
  }

  int fail(const Failure& f) {
    if (json_) line(Json{{"event", "error"}, {"code", f.code}, {"message", f.message}}.dump());
    else line("Pairing failed: " + f.code + ": " + f.message);
    return f.exit_code;
  }

 private:
  void line(const std::string& text) {
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
  }
  bool json_;
};

// The service's refusal as a failure: its error code and message when it sent them.
Failure refusal(const HttpAnswer& answer) {
  Json doc = parse_json(answer.body);
  Failure f{string_member(doc, "error").value_or(""), string_member(doc, "message").value_or("")};
  if (f.code.empty()) f.code = answer.status == 402 ? "upgrade_required" : "failed";
  if (f.message.empty()) f.message = "The service refused the pairing (HTTP " + std::to_string(answer.status) + ").";
  if (f.code == "expired" || f.code == "pairing_expired") f.exit_code = kExitExpired;
  return f;
}

// The person reads a sentence; the HTTP library's own words go to standard error, which the app
// does not show.
Failure network_failure(const std::string& error) {
  std::fprintf(stderr, "quvo-node login: %s\n", error.c_str());
  return {"network", "Could not reach the service. Check your internet connection and try again."};
}

// Writes the service addresses, the credentials and the pairing record as one change (see
// pairing_files.h). The policy the app keeps in config.json stays.
std::optional<Failure> save_approved(const Home& home, const LoginOptions& options, const Json& approval) {
  const std::string device_id = string_member(approval, "deviceId").value_or("");
  const std::string token = string_member(approval, "token").value_or("");
  if (device_id.empty() || token.empty())
    return Failure{"failed", "The service approved the code but sent no credentials."};
  if (auto made = ensure_home(home); !made) return Failure{"failed", made.error()};
  Json config = read_json(home.file(node_home::kConfigFile)).value_or(Json::object());
  if (!config.is_object()) config = Json::object();
  if (!config.contains("policy")) config["policy"] = {{"terminal_confinement", "strict"}};
  config["api_url"] = options.api;
  config["edge_url"] = options.edge;
  const Json tokens = {{"deviceId", device_id}, {"token", token}, {"apiUrl", options.api}};
  Json paired = {{"deviceId", device_id}, {"name", options.name}, {"pairedAt", now_seconds()}};
  if (auto email = string_member(member(approval, "approvedBy"), "email").value_or(""); !email.empty())
    paired["approvedBy"] = email;
  const NewPairing files{config.dump(2) + "\n", tokens.dump(2) + "\n", paired.dump(2) + "\n"};
  if (auto written = save_pairing(home, files); !written) return Failure{"failed", written.error()};
  return std::nullopt;
}

int stopped(Reporter& report, Interrupts& interrupts, const LoginOptions& options, const std::string& pairing_id) {
  const int sig = interrupts.received();
  // Whoever stops us (Ctrl-C, the app, or the app's death through the parent-death signal) leaves a
  // code that must not stay approvable, so the service is told.
  if (!pairing_id.empty())
    (void)post_json(options.api + "/v1/nodes/pair/cancel", Json{{"pairingId", pairing_id}}.dump(), kCancelTimeout);
  report.fail({"cancelled", "Pairing was cancelled.", 128 + sig});
  return 128 + sig;
}

std::expected<LoginOptions, std::string> parse_options(const Home& home, const std::vector<std::string>& args) {
  LoginOptions o;
  bool api_given = false, edge_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into, bool* given) -> bool {
      if (i + 1 >= args.size() || args[i + 1].empty()) return false;
      into = args[++i];
      if (given) *given = true;
      return true;
    };
    if (a == "--json") o.json = true;
    else if (a == "--force") o.force = true;
    else if (a == "--lan-http") o.lan_http = true;
    else if (a == "--api") {
      if (!value(o.api, &api_given) || !platform::utf8_valid(o.api)) return std::unexpected("--api needs an address");
    } else if (a == "--edge") {
      if (!value(o.edge, &edge_given) || !platform::utf8_valid(o.edge))
        return std::unexpected("--edge needs an address");
    } else if (a == "--name") {
      if (!value(o.name, nullptr)) return std::unexpected("--name needs a name");
    } else return std::unexpected("unrecognized arguments: " + a);
  }
  if (!api_given || !edge_given) {
    auto [api, edge] = backend_from_environment();
    if (!api_given) o.api = api;
    if (!edge_given) o.edge = edge;
  }
  o.api = without_trailing_slashes(o.api);
  o.edge = without_trailing_slashes(o.edge);
  if (o.name.empty()) o.name = computer_name(home);
  // The name travels in JSON, which holds only UTF-8 text; a host name may be anything.
  o.name = platform::utf8_lossy(o.name);
  return o;
}

}  // namespace

int run_login(const Home& home, const std::vector<std::string>& args) {
  auto parsed = parse_options(home, args);
  if (!parsed) {
    std::fprintf(stderr,
                 "quvo-node login: %s\nusage: quvo-node login [--json] [--force] [--api URL] [--edge URL] "
                 "[--lan-http] [--name NAME]\n",
                 parsed.error().c_str());
    return kExitUsage;
  }
  const LoginOptions& options = *parsed;
  Reporter report(options.json);
  // A pairing that an earlier login committed and did not finish counts before this one looks.
  settle_pairing(home);
  for (const auto& url : {options.api, options.edge})
    if (auto bad = check_address(url, options.lan_http)) return report.fail(*bad);
  // A revoked pairing is void, and so is one with another service: connecting needs no --force.
  if (is_paired(home, options.api) && !is_revoked(home) && !options.force)
    return report.fail({"already_paired", "This computer is already paired. Use --force to pair it again."});

  Interrupts interrupts;
  auto interrupted = [&] { return interrupts.received() != 0; };
  const Json start_body = {{"name", options.name}, {"platform", "linux"}, {"version", QUVO_NODE_VERSION}};
  auto started = post_json(options.api + "/v1/nodes/pair/start", start_body.dump(), kRequestTimeout, interrupted);
  if (interrupts.received()) return stopped(report, interrupts, options, "");
  if (!started) return report.fail(network_failure(started.error()));
  if (started->status != 200) return report.fail(refusal(*started));
  const Json start = parse_json(started->body);
  const std::string code = string_member(start, "code").value_or("");
  const std::string pairing_id = string_member(start, "pairingId").value_or("");
  // A code the app would not show, or one that could break the output into more lines, is refused here.
  if (!is_pairing_code(code) || pairing_id.empty())
    return report.fail({"failed", "The service's answer to the pairing request could not be read."});
  report.code(code, start);

  const Json interval_s = member(start, "interval"), expires_s = member(start, "expiresIn");
  const double every = interval_s.is_number() ? std::clamp(interval_s.get<double>(), 0.05, 30.0) : 2.0;
  const auto interval = std::chrono::milliseconds(static_cast<long>(every * 1000));
  const uint64_t announced = expires_s.is_number_unsigned() ? expires_s.get<uint64_t>() : 900;
  const auto lifetime =
      std::chrono::seconds(std::min<uint64_t>(announced, std::chrono::seconds(kLongestCodeLifetime).count()));
  const auto deadline = Clock::now() + lifetime + 5s;
  const Json poll_body = {{"pairingId", pairing_id}, {"pollToken", string_member(start, "pollToken").value_or("")}};
  auto last_success = Clock::now();
  while (true) {
    if (interrupts.wait_for(interval)) return stopped(report, interrupts, options, pairing_id);
    if (Clock::now() > deadline)
      return report.fail({"expired", "The code expired before it was approved.", kExitExpired});
    auto polled = post_json(options.api + "/v1/nodes/pair/poll", poll_body.dump(), kRequestTimeout, interrupted);
    if (interrupts.received()) return stopped(report, interrupts, options, pairing_id);
    // A server error is as passing as a network failure: both are retried for a while.
    if (!polled || polled->status >= 500) {
      if (Clock::now() - last_success > kNetworkPatience)
        return report.fail(polled ? refusal(*polled) : network_failure(polled.error()));
      continue;
    }
    last_success = Clock::now();
    if (polled->status != 200) return report.fail(refusal(*polled));
    const Json answer = parse_json(polled->body);
    const std::string status = string_member(answer, "status").value_or("");
    if (status == "pending") continue;
    if (status == "approved") {
      if (auto failed = save_approved(home, options, answer)) return report.fail(*failed);
      report.approved(options.name, string_member(member(answer, "approvedBy"), "email").value_or(""));
      return kExitOk;
    }
    if (status == "declined" || status == "denied")
      return report.fail({"denied", "The code was declined on the other device."});
    if (status == "expired") return report.fail({"expired", "The code expired before it was approved.", kExitExpired});
    if (status == "cancelled") return report.fail({"cancelled", "The pairing was cancelled."});
    return report.fail({"failed", "The service answered the pairing with an unknown status."});
  }
}

}  // namespace quvo::node
