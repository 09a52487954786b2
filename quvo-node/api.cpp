/*
 * Serves the node's local API: handle checks the shared token, finds the operation by name in
 * kTable, and dispatch runs its handler. For rows marked signed_change, dispatch first demands a
 * signed proof, but only once an approver key is enrolled. Handlers read the home's state through
 * load_state or change it through update_state, and stored turns a store failure into a "failed"
 * answer. Proofs and enrolments each spend a one-time challenge that approver_challenge issues
 * into challenges_, which challenges_mutex_ guards and the steady clock expires. Every signed text
 * is a set of LF-joined lines ending in a Unix-seconds ts that must lie within kProofSkew of this
 * computer's clock.
 */
#include "api.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "apps.h"
#include "crypto.h"
#include "node/home_files.h"
#include "platform/base/random.h"
#include "platform/base/text.h"
#include "store.h"

#ifndef QUVO_NODE_VERSION
#define QUVO_NODE_VERSION "0.0.0"
#endif

namespace quvo::node {

namespace {

// A challenge may be spent only within two minutes of being issued; take_challenge purges older
// ones before looking.
constexpr auto kChallengeLifetime = std::chrono::seconds(120);
// At most this many challenges are held at once; issuing another evicts the one that expires
// soonest.
constexpr size_t kChallengeLimit = 64;
// Applied in both directions: with the clock at 10000, a ts from 9700 to 10300 passes, while 9699
// or 10301 fails.
constexpr double kProofSkew = 300;  // seconds a signed ts may differ from this computer's clock
// Caps the number of items in an id list; id_list rejects a longer list whole rather than
// truncating it.
constexpr size_t kListLimit = 1000;
// Caps each id's length in bytes.
constexpr size_t kIdLimit = 512;

// Browser ids the node knows, with the programs that can serve each on this computer.
struct Browser {
  std::string_view id;
  std::string_view label;
  // Names looked up on PATH; enabling the browser needs at least one of them, so an entry with an
  // empty list can never be enabled here.
  std::vector<std::string_view> programs;
};
// Built once on first call and shared by every later call.
const std::vector<Browser>& browsers() {
  static const std::vector<Browser> table = {
      {"quvo-chrome", "Chrome", {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}},
      {"safari", "Safari", {}},
  };
  return table;
}

// The node never drives the desktop app that approves its own requests.
bool is_never_app(std::string_view app_id) {
  // Lower-casing first makes the prefix match ignore the case of the given id.
  const std::string id = platform::ascii_lower(app_id);
  for (std::string_view prefix : {"dev.morlu.", "com.morlu.", "dev.pelkin.", "com.pelkin.", "app.morlu."})
    if (id.starts_with(prefix)) return true;
  return false;
}

// Walks PATH like a shell does, one colon-separated entry at a time, with an empty entry meaning
// the current directory. For example, "/usr/bin::/bin" tries /usr/bin, then ".", then /bin.
// Returns true at the first regular file that this process may execute.
bool program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string list = path;
  size_t start = 0;
  // The `<=` lets an empty entry after a trailing colon be tried as "."; start passes size() only
  // after the last entry.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    auto candidate = fs::path(dir) / std::string(program);
    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Joins parts with LF and no trailing LF, the form every signed payload takes. Empty leading parts
// leave no separator, because one is added only once text exists.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

// A missing member and any non-boolean, such as the string "true" or the number 1, both give
// nullopt.
std::optional<bool> bool_member(const Json& params, const char* key) {
  const Json* v = find_member(params, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Accepts only JSON integers. A float such as 5.0, or an unsigned value above INT64_MAX, gives
// nullopt instead of a wrapped number.
std::optional<int64_t> integer_member(const Json& params, const char* key) {
  const Json* v = find_member(params, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

// A list of non-empty ids of bounded size, duplicates dropped (first one kept).
std::optional<std::vector<std::string>> id_list(const Json* value) {
  // Any bad item rejects the whole list: a non-string, an empty id or one over kIdLimit. For
  // example, ["a","a","b"] yields ["a","b"], while ["a",""] yields nullopt.
  if (!value || !value->is_array() || value->size() > kListLimit) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    auto id = item.get<std::string>();
    if (id.empty() || id.size() > kIdLimit) return std::nullopt;
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// Accepts 1 to 64 characters, each an ASCII letter, digit, '-', '_' or '.'.
bool valid_agent(std::string_view agent) {
  if (agent.empty() || agent.size() > 64) return false;
  return std::all_of(agent.begin(), agent.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

// An enabled runner always reports "error" with the fixed detail; a disabled one reports "off"
// with an empty detail.
Json runner_json(const NodeState& s) {
  Json out = {{"enabled", s.runner_enabled}, {"preferred", s.runner_preferred}};
  if (s.runner_enabled) {
    out["state"] = "error";
    out["detail"] = "This computer cannot take runs: the node is not connected to the service.";
  } else {
    out["state"] = "off";
    out["detail"] = "";
  }
  return out;
}

// Reports only whether each agent's key is non-empty, never the key text itself.
Json coder_keys_json(const std::map<std::string, std::string>& keys) {
  Json out = Json::object();
  for (const auto& [agent, key] : keys) out[agent] = !key.empty();
  return out;
}

// Missing or non-numeric members read as 0, which is what lets a missing timeout disable expiry.
double number_or_zero(const Json& doc, const char* key) {
  const Json* v = find_member(doc, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// A timeout of 0 or a missing timeout never expires. With ts 1000 and timeout_s 300, the approval
// expires only once now exceeds 1300.
bool approval_expired(const Json& approval, double now) {
  double timeout = number_or_zero(approval, "timeout_s");
  return timeout > 0 && number_or_zero(approval, "ts") + timeout < now;
}

// Drops approvals whose time to answer has run out; true when any was dropped.
bool drop_expired_approvals(NodeState& state, double now) {
  auto before = state.approvals.size();
  Json kept = Json::array();
  for (auto& approval : state.approvals) {
    if (approval_expired(approval, now)) continue;
    kept.push_back(std::move(approval));
  }
  state.approvals = std::move(kept);
  // Comparing sizes is enough, because the loop only ever removes entries.
  return state.approvals.size() != before;
}

}  // namespace

// For apps.set, non-string items are skipped and the rest sorted and deduplicated, so
// ["b","a","b"] and ["a","b"] both give "a\nb". A missing or non-boolean "on" reads as "off".
std::string op_canonical_value(std::string_view op, const Json& params) {
  if (op == "apps.set") {
    std::vector<std::string> items;
    if (const Json* apps = find_member(params, "apps"); apps && apps->is_array())
      for (const auto& item : *apps)
        if (item.is_string()) items.push_back(item.get<std::string>());
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    std::string out;
    for (const auto& item : items) {
      if (!out.empty()) out += '\n';
      out += item;
    }
    return out;
  }
  if (op == "approval.set") return bool_member(params, "on").value_or(false) ? "on" : "off";
  if (op == "browsers.set")
    return string_member(params, "browser").value_or("") + "\n" +
           (bool_member(params, "on").value_or(false) ? "on" : "off");
  return "";
}

// Rows must follow kOperations in order, which the constructor's static_assert checks name by
// name; the third field is signed_change.
constexpr Api::Operation Api::kTable[] = {
    {"ping", &Api::ping, false},
    {"status", &Api::status, false},
    {"activity", &Api::activity, false},
    {"apps.set", &Api::apps_set, true},
    {"apps.untrust", &Api::apps_untrust, false},
    {"approval.set", &Api::approval_set, true},
    {"stop", &Api::stop, false},
    {"resume", &Api::resume, true},
    {"approvals.list", &Api::approvals_list, false},
    {"approvals.resolve", &Api::approvals_resolve, false},
    {"approver.challenge", &Api::approver_challenge, false},
    {"approver.enroll", &Api::approver_enroll, false},
    {"apps.installed", &Api::apps_installed, false},
    {"runner.status", &Api::runner_status, false},
    {"runner.set", &Api::runner_set, false},
    {"browsers.set", &Api::browsers_set, true},
    {"coder.keys", &Api::coder_keys, false},
    {"coder.set_key", &Api::coder_set_key, false},
    {"coder.clear_key", &Api::coder_clear_key, false},
    {"coder.check", &Api::coder_check, false},
    {"factory.bridge", &Api::factory_bridge, false},
};

Api::Api(Home home, std::string token, double started_at, std::function<Json()> link)
    : home_(std::move(home)), token_(std::move(token)), started_at_(started_at), link_(std::move(link)) {
  // This runs at compile time, so adding an operation to the shared list without a matching row
  // here, or reordering the rows, fails the build.
  static_assert(
      [] {
        if (std::size(kTable) != kOperations.size()) return false;
        for (std::size_t i = 0; i < kOperations.size(); ++i)
          if (kTable[i].name != kOperations[i]) return false;
        return true;
      }(),
      "the handlers follow the shared list of operations, row for row");
}

Json Api::handle(const Json& request) {
  // Every answer starts as a failure. The request id is echoed only when it is a number, so a
  // string id is dropped.
  Json answer = {{"ok", false}};
  if (request.is_object()) {
    if (auto id = request.find("id"); id != request.end() && id->is_number()) answer["id"] = *id;
  }
  auto fail = [&](std::string code, std::string message) {
    answer["error"] = std::move(message);
    answer["code"] = std::move(code);
    return answer;
  };
  if (!request.is_object()) return fail("bad_request", "The request is not a JSON object.");
  auto token = string_member(request, "token");
  // The token is checked before anything else about the request is reported, so a caller without
  // it gets only "unauthorized".
  if (!token || !equal_secret(*token, token_)) return fail("unauthorized", "unauthorized");
  auto op = string_member(request, "op");
  if (!op) return fail("bad_request", "The request names no op.");
  auto found = std::find_if(std::begin(kTable), std::end(kTable), [&](const Operation& o) { return o.name == *op; });
  // The echoed op name is cut to 100 characters.
  if (found == std::end(kTable)) return fail("unknown_op", "unknown op: " + op->substr(0, 100));
  // Any std::exception from a handler becomes a "failed" answer, which keeps handle from throwing.
  Result result = [&]() -> Result {
    try {
      return dispatch(*found, request);
    } catch (const std::exception& e) {
      return std::unexpected(Failure{"failed", std::string("The node failed: ") + e.what()});
    }
  }();
  if (!result) return fail(result.error().code, result.error().message);
  answer["ok"] = true;
  answer["result"] = std::move(*result);
  return answer;
}

// params is the whole request object, so a proof sits beside token and op. The approver key is
// reloaded from the home on each call, and until one is stored, signed_change operations run
// without any proof.
Api::Result Api::dispatch(const Operation& op, const Json& params) {
  if (op.signed_change) {
    auto key = load_state(home_).approver_key;
    if (!key.empty())
      if (auto failure = check_proof(op.name, params, key)) return std::unexpected(*failure);
  }
  return (this->*op.handler)(params);
}

Api::Result Api::stored(const std::expected<void, std::string>& done, Json answer) {
  if (!done) return std::unexpected(Failure{"failed", done.error()});
  return answer;
}

// Expired entries are purged first, so a stale challenge cannot be taken. erase returns 1 only the
// first time, so each challenge can be spent once.
bool Api::take_challenge(const std::string& challenge) {
  std::lock_guard lock(challenges_mutex_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(challenges_, [&](const auto& entry) { return entry.second < now; });
  return challenges_.erase(challenge) == 1;
}

// The checks run in this order: proof fields, then spending the challenge, then the clock, then
// the signature. A challenge is therefore spent even when a later check fails, and each attempt
// needs a fresh one.
std::optional<Api::Failure> Api::check_proof(std::string_view op, const Json& params, const std::string& approver_key) {
  const Json* proof = find_member(params, "proof");
  if (!proof || !proof->is_object())
    return Failure{"proof_required", "This change needs the approval key of this computer."};
  auto challenge = string_member(*proof, "challenge");
  auto ts = integer_member(*proof, "ts");
  auto sig = string_member(*proof, "sig");
  if (!challenge || !ts || !sig) return Failure{"bad_proof", "The proof is incomplete."};
  if (!take_challenge(*challenge)) return Failure{"bad_proof", "The challenge is unknown or has expired."};
  if (std::fabs(now_seconds() - double(*ts)) > kProofSkew)
    return Failure{"bad_proof", "The proof is too old. Check this computer's clock."};
  // The payload binds the op name, a SHA-256 hex digest of op_canonical_value, the challenge and
  // the ts, so a proof made for one change or one challenge fails verification for another.
  auto payload =
      lines({"morlu-op-v1", op, sha256_hex(op_canonical_value(op, params)), *challenge, std::to_string(*ts)});
  if (!verify_signature(approver_key, payload, *sig))
    return Failure{"bad_proof", "The proof does not match this computer's approval key."};
  return std::nullopt;
}

Api::Result Api::ping(const Json&) { return Json{{"pong", true}, {"pid", ::getpid()}}; }

// This only reads the state, so expired approvals are merely left out of the pending count;
// approvals_list is what removes them.
Api::Result Api::status(const Json&) {
  namespace key = node_home::status_key;
  NodeState s = load_state(home_);
  auto paired = read_paired(home_);
  Json approver = {{key::kEnrolled, !s.approver_key.empty()}, {key::kKeyId, nullptr}};
  // key_id stays null unless a key is enrolled and its fingerprint is readable.
  if (auto fp = key_fingerprint(s.approver_key); fp && !s.approver_key.empty()) approver[key::kKeyId] = *fp;
  size_t pending = 0;
  double now = now_seconds();
  for (const auto& a : s.approvals) {
    if (!approval_expired(a, now)) ++pending;
  }
  return Json{
      {key::kNodeId, paired.device_id.empty() ? Json(nullptr) : Json(paired.device_id)},
      {key::kName, computer_name(home_)},
      {"version", QUVO_NODE_VERSION},
      {"platform", "linux"},
      {"started_at", started_at_},
      {key::kLink, link_()},
      {key::kComputer,
       {{key::kPermissions, {{key::kAccessibility, false}, {key::kScreenRecording, false}}},
        {key::kInstalled, false},
        {key::kApproval, s.approval},
        {key::kStopped, s.stopped},
        {key::kApps, s.apps},
        {"full_access", full_access(home_)},
        {"workspaces", s.workspaces}}},
      {key::kBrowsers, s.browsers},
      {key::kApprover, approver},
      {key::kScreenViewing, {{key::kActive, false}, {key::kViewer, nullptr}}},
      {"approvals", pending},
      {"runner", runner_json(s)},
      {"last_stop", s.last_stop},
  };
}

Api::Result Api::activity(const Json&) { return load_state(home_).activity; }

// Listed never-apps are removed without an error, so the answer's list may be shorter than the
// request's. The stored order is the sent order minus duplicates, even though the signed value was
// sorted.
Api::Result Api::apps_set(const Json& params) {
  auto apps = id_list(find_member(params, "apps"));
  if (!apps) return std::unexpected(Failure{"bad_params", "apps.set needs \"apps\", a list of application ids."});
  // The app that answers the node's own approvals can never be put under its control.
  std::erase_if(*apps, [](const std::string& id) { return is_never_app(id); });
  std::vector<std::string> saved;
  auto done = update_state(home_, [&](NodeState& s) {
    s.apps = *apps;
    saved = s.apps;
    return true;
  });
  return stored(done, Json{{"apps", saved}});
}

// "app" takes precedence when both members are given. Matching ignores ASCII case, and the update
// reports a change only when it removed something.
Api::Result Api::apps_untrust(const Json& params) {
  std::vector<std::string> drop;
  if (auto one = string_member(params, "app")) drop.push_back(*one);
  else if (auto many = id_list(find_member(params, "apps"))) drop = *many;
  else return std::unexpected(Failure{"bad_params", "apps.untrust needs \"app\" or \"apps\"."});
  std::vector<std::string> saved;
  auto done = update_state(home_, [&](NodeState& s) {
    auto before = s.apps.size();
    std::erase_if(s.apps, [&](const std::string& id) {
      return std::any_of(drop.begin(), drop.end(), [&](const std::string& d) { return platform::ascii_iequal(d, id); });
    });
    saved = s.apps;
    return s.apps.size() != before;
  });
  return stored(done, Json{{"apps", saved}});
}

Api::Result Api::approval_set(const Json& params) {
  auto on = bool_member(params, "on");
  if (!on) return std::unexpected(Failure{"bad_params", "approval.set needs \"on\", true or false."});
  auto done = update_state(home_, [&](NodeState& s) {
    s.approval = *on;
    return true;
  });
  return stored(done, Json{{"approval", *on}});
}

Api::Result Api::stop(const Json&) {
  auto done = update_state(home_, [](NodeState& s) {
    s.stopped = true;
    return true;
  });
  return stored(done, Json{{"stopped", true}});
}

Api::Result Api::resume(const Json&) {
  auto done = update_state(home_, [](NodeState& s) {
    s.stopped = false;
    return true;
  });
  return stored(done, Json{{"stopped", false}});
}

// Listing also deletes expired approvals from the saved state, and reports a change only when it
// dropped one.
Api::Result Api::approvals_list(const Json&) {
  Json list = Json::array();
  auto done = update_state(home_, [&](NodeState& s) {
    bool changed = drop_expired_approvals(s, now_seconds());
    list = s.approvals;
    return changed;
  });
  return stored(done, std::move(list));
}

// Expired approvals are dropped first, so a late answer gets "not_found". The nonce must match the
// stored one, and "always" counts only on an allow.
Api::Result Api::approvals_resolve(const Json& params) {
  auto id = integer_member(params, "approval_id");
  auto allow = bool_member(params, "allow");
  if (!id || !allow)
    return std::unexpected(Failure{"bad_params", "approvals.resolve needs \"approval_id\" and \"allow\"."});
  bool always = *allow && bool_member(params, "always").value_or(false);
  auto nonce = string_member(params, "nonce");
  std::optional<Failure> failure;
  auto done = update_state(home_, [&](NodeState& s) {
    drop_expired_approvals(s, now_seconds());
    auto it = std::find_if(s.approvals.begin(), s.approvals.end(), [&](const Json& a) {
      return a.is_object() && a.contains("id") && a["id"].is_number_integer() && a["id"].get<int64_t>() == *id;
    });
    if (it == s.approvals.end()) {
      failure = Failure{"not_found", "That request is no longer waiting."};
      return false;
    }
    std::string expected_nonce = string_member(*it, "nonce").value_or("");
    if (!nonce || !equal_secret(*nonce, expected_nonce)) {
      failure = Failure{"bad_nonce", "The answer does not belong to this request."};
      return false;
    }
    std::string summary = string_member(*it, "summary").value_or("");
    if (*allow && !s.approver_key.empty()) {
      // With an enrolled key, only a signed allow counts; a deny never needs one.
      auto sig = string_member(params, "sig");
      auto ts = integer_member(params, "ts");
      if (!sig || !ts) {
        failure = Failure{"proof_required", "This approval needs the approval key of this computer."};
        return false;
      }
      // A request_id missing from the stored approval signs as an empty line; the summary enters
      // only as its SHA-256 hex digest.
      auto payload = lines({"morlu-approval-v1", std::to_string(*id), string_member(*it, "request_id").value_or(""),
                            expected_nonce, "allow", sha256_hex(summary), std::to_string(*ts)});
      if (std::fabs(now_seconds() - double(*ts)) > kProofSkew || !verify_signature(s.approver_key, payload, *sig)) {
        failure = Failure{"bad_proof", "The approval signature does not match this computer's approval key."};
        return false;
      }
    }
    s.approvals.erase(it);
    add_activity(s, "approval",
                 std::string(*allow ? (always ? "Always allowed: " : "Allowed: ") : "Denied: ") + summary);
    return true;
  });
  // A handler-set failure takes precedence over the store's outcome, since no change was reported
  // in that case.
  if (failure) return std::unexpected(*failure);
  return stored(done, Json{{"approval_id", *id}, {"allow", *allow}, {"always", always}});
}

// Under the lock, expired entries are purged, then the soonest-expiring ones are evicted until
// fewer than kChallengeLimit remain. With 64 live challenges, one is evicted before the new one is
// stored.
Api::Result Api::approver_challenge(const Json&) {
  auto challenge = platform::random_hex(32);
  std::lock_guard lock(challenges_mutex_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(challenges_, [&](const auto& entry) { return entry.second < now; });
  while (challenges_.size() >= kChallengeLimit) {
    auto oldest = std::min_element(challenges_.begin(), challenges_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    challenges_.erase(oldest);
  }
  challenges_[challenge] = now + kChallengeLifetime;
  // expires_in is given in seconds, which is 120 here.
  return Json{{"challenge", challenge}, {"expires_in", kChallengeLifetime.count()}};
}

// The checks run in this order: key readable, computer paired, challenge spent, then ts and
// signature. The signed lines hold the node id, challenge, public key and ts, and must verify
// under that same public key. A success replaces any key already held.
Api::Result Api::approver_enroll(const Json& params) {
  auto public_key = string_member(params, "public_key");
  auto challenge = string_member(params, "challenge");
  auto ts = integer_member(params, "ts");
  auto sig = string_member(params, "sig");
  if (!public_key || !challenge || !ts || !sig)
    return std::unexpected(
        Failure{"bad_params", "approver.enroll needs \"public_key\", \"challenge\", \"ts\" and \"sig\"."});
  auto fingerprint = key_fingerprint(*public_key);
  if (!fingerprint) return std::unexpected(Failure{"bad_params", "The approval key is not readable."});
  auto node_id = read_paired(home_).device_id;
  if (node_id.empty()) return std::unexpected(Failure{"failed", "This computer is not paired."});
  if (!take_challenge(*challenge))
    return std::unexpected(Failure{"bad_proof", "The challenge is unknown or has expired."});
  auto payload = lines({"morlu-enroll-v1", node_id, *challenge, *public_key, std::to_string(*ts)});
  if (std::fabs(now_seconds() - double(*ts)) > kProofSkew || !verify_signature(*public_key, payload, *sig))
    return std::unexpected(Failure{"bad_proof", "The enrolment is not signed by that key."});
  auto done = update_state(home_, [&](NodeState& s) {
    s.approver_key = *public_key;
    return true;
  });
  return stored(done, Json{{"enrolled", true}, {"key_id", *fingerprint}});
}

// "never" marks the apps that apps.set would strip from a request.
Api::Result Api::apps_installed(const Json&) {
  Json apps = Json::array();
  for (const auto& app : installed_apps())
    apps.push_back({{"id", app.id}, {"name", app.name}, {"never", is_never_app(app.id)}});
  return Json{{"apps", apps}};
}

Api::Result Api::runner_status(const Json&) { return runner_json(load_state(home_)); }

// Either member alone is enough; a missing one leaves its setting unchanged, and the answer
// reflects the saved state.
Api::Result Api::runner_set(const Json& params) {
  auto on = bool_member(params, "on");
  auto preferred = bool_member(params, "preferred");
  if (!on && !preferred)
    return std::unexpected(Failure{"bad_params", "runner.set needs \"on\" or \"preferred\", true or false."});
  Json answer;
  auto done = update_state(home_, [&](NodeState& s) {
    if (on) s.runner_enabled = *on;
    if (preferred) s.runner_preferred = *preferred;
    answer = runner_json(s);
    return true;
  });
  return stored(done, std::move(answer));
}

// The id must match a table entry, and enabling needs a program on PATH while disabling does not.
// Erasing before pushing keeps a single copy and moves a re-enabled browser to the end.
Api::Result Api::browsers_set(const Json& params) {
  auto id = string_member(params, "browser");
  auto on = bool_member(params, "on");
  auto known = std::find_if(browsers().begin(), browsers().end(), [&](const Browser& b) { return id && b.id == *id; });
  if (known == browsers().end() || !on)
    return std::unexpected(Failure{"bad_params", "browsers.set needs one of: quvo-chrome, safari; and \"on\"."});
  // With an empty programs list, none_of returns true, so enabling such a browser always answers
  // "unavailable".
  if (*on && std::none_of(known->programs.begin(), known->programs.end(), program_on_path))
    return std::unexpected(Failure{"unavailable", std::string(known->label) + " is not available on this computer."});
  std::vector<std::string> saved;
  auto done = update_state(home_, [&](NodeState& s) {
    std::erase(s.browsers, *id);
    if (*on) s.browsers.push_back(*id);
    saved = s.browsers;
    return true;
  });
  return stored(done, Json{{"browsers", saved}});
}

Api::Result Api::coder_keys(const Json&) { return coder_keys_json(load_coder_keys(home_)); }

// Surrounding white space is trimmed first. The key must then be 1 to 4096 bytes with no ASCII
// control character, including tabs inside it, and it replaces any key the agent already had.
Api::Result Api::coder_set_key(const Json& params) {
  auto agent = string_member(params, "agent");
  auto key = string_member(params, "key");
  if (!agent || !valid_agent(*agent) || !key)
    return std::unexpected(Failure{"bad_params", "coder.set_key needs \"agent\" and \"key\"."});
  const std::string trimmed(platform::trim_ascii(*key, " \t\r\n"));
  if (trimmed.empty() || trimmed.size() > 4096 ||
      std::any_of(trimmed.begin(), trimmed.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return std::unexpected(Failure{"bad_params", "That key is not valid."});
  std::map<std::string, std::string> saved;
  auto done = update_coder_keys(home_, [&](auto& keys) {
    keys[*agent] = trimmed;
    saved = keys;
    return true;
  });
  return stored(done, coder_keys_json(saved));
}

// The update reports a change only when a key existed; clearing an absent key still succeeds and
// returns the current map.
Api::Result Api::coder_clear_key(const Json& params) {
  auto agent = string_member(params, "agent");
  if (!agent || !valid_agent(*agent)) return std::unexpected(Failure{"bad_params", "coder.clear_key needs \"agent\"."});
  std::map<std::string, std::string> saved;
  auto done = update_coder_keys(home_, [&](auto& keys) {
    bool erased = keys.erase(*agent) > 0;
    saved = keys;
    return erased;
  });
  return stored(done, coder_keys_json(saved));
}

// This never answers ok true: it reports either that no key is set or that the service cannot be
// reached, and ms is always 0.
Api::Result Api::coder_check(const Json& params) {
  auto agent = string_member(params, "agent");
  if (!agent || !valid_agent(*agent)) return std::unexpected(Failure{"bad_params", "coder.check needs \"agent\"."});
  auto keys = load_coder_keys(home_);
  if (!keys.contains(*agent)) return Json{{"ok", false}, {"ms", 0}, {"message", "No key is set for " + *agent + "."}};
  return Json{{"ok", false},
              {"ms", 0},
              {"message", "The key is saved, but this computer cannot reach the agent's service to check it."}};
}

// Accepts up to 16 origins, all of them strings, and then answers null.
Api::Result Api::factory_bridge(const Json& params) {
  const Json* origins = find_member(params, "origins");
  if (!origins || !origins->is_array() || origins->size() > 16 ||
      std::any_of(origins->begin(), origins->end(), [](const Json& o) { return !o.is_string(); }))
    return std::unexpected(Failure{"bad_params", "factory.bridge needs \"origins\", a list of origins."});
  // This node runs no bridge on this computer.
  return Json(nullptr);
}

}  // namespace quvo::node
