#pragma once
// The node's local API: one JSON request object in, one answer object out. The transport (node.sock
// and the loopback TCP endpoint) lives in server.h; this is the operation table and its handlers.
//
// Answers: {"ok": true, "id": <request id>, "result": ...} or
//          {"ok": false, "id": <request id>, "error": "<sentence>", "code": "<code>"}.
// Codes: "unauthorized", "bad_request", "unknown_op", "bad_params", "proof_required", "bad_proof",
// "not_found", "unavailable", "failed".
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "home.h"
#include "operations.h"

namespace quvo::node {

class Api {
 public:
  // `link` gives the record of the node's link to the service for "status".
  Api(Home home, std::string token, double started_at, std::function<Json()> link);

  // Handles one request line's parsed value, the token check included. Never throws.
  Json handle(const Json& request);

 private:
  struct Failure {
    std::string code;
    std::string message;
  };
  using Result = std::expected<Json, Failure>;
  using Handler = Result (Api::*)(const Json& params);
  struct Operation {
    std::string_view name;
    Handler handler;
    bool signed_change;  // needs a proof from the approver key once one is enrolled
  };
  static const Operation kTable[];

  Result dispatch(const Operation& op, const Json& params);
  // A handler's answer after it changed a file of the home: `answer`, or the store's failure as "failed".
  static Result stored(const std::expected<void, std::string>& done, Json answer);
  std::optional<Failure> check_proof(std::string_view op, const Json& params, const std::string& approver_key);
  bool take_challenge(const std::string& challenge);

  Result ping(const Json&);
  Result status(const Json&);
  Result activity(const Json&);
  Result apps_set(const Json&);
  Result apps_untrust(const Json&);
  Result approval_set(const Json&);
  Result stop(const Json&);
  Result resume(const Json&);
  Result approvals_list(const Json&);
  Result approvals_resolve(const Json&);
  Result approver_challenge(const Json&);
  Result approver_enroll(const Json&);
  Result apps_installed(const Json&);
  Result runner_status(const Json&);
  Result runner_set(const Json&);
  Result browsers_set(const Json&);
  Result coder_keys(const Json&);
  Result coder_set_key(const Json&);
  Result coder_clear_key(const Json&);
  Result coder_check(const Json&);
  Result factory_bridge(const Json&);

  Home home_;
  std::string token_;
  double started_at_;
  std::function<Json()> link_;
  std::mutex challenges_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> challenges_;  // challenge -> expiry
};

// The text whose digest an approver signs for a change (apps.set: sorted unique ids joined by LF;
// approval.set: "on"/"off"; browsers.set: browser LF on/off; anything else: empty).
std::string op_canonical_value(std::string_view op, const Json& params);

}  // namespace quvo::node
