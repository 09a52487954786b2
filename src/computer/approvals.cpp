#include "computer/approvals.h"

#include <chrono>

#include "computer/approver.h"
#include "computer/polkit.h"
#include "core/state.h"
#include "node/local_api.h"
#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "shell/emit.h"
#include "shell/notifications.h"
#include "shell/quickask.h"

namespace quvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kResolveTimeout = 10s;
constexpr std::string_view kTarget = "quvo_desktop_lib::approvals";

// Only JSON integers count as ids; floats, strings and whole numbers above INT64_MAX give none.
std::optional<int64_t> approval_id(const Json& approval) {
  if (!approval.is_object()) return std::nullopt;
  const auto id = approval.find("id");
  if (id == approval.end() || !id->is_number_integer()) return std::nullopt;
  // Whole numbers past the signed range arrive as unsigned and are no id.
  if (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return id->get<int64_t>();
}

// Missing or non-string summaries become "", so the prompt and notification still have text.
std::string summary_of(const Json& approval) { return string_member(approval, "summary").value_or(""); }

std::optional<std::string> identity_of(const std::optional<Json>& approval) {
  if (!approval) return std::nullopt;
  return approval_identity(*approval);
}

// "nonce" is added only when the approval carried one; "always" and a signature are added later by
// decide_approval.
Json resolve_params(int64_t id, bool allow, const std::optional<std::string>& nonce) {
  Json params{{"approval_id", id}, {"allow", allow}};
  if (nonce) params["nonce"] = *nonce;
  return params;
}

// A deny after a failed allow or a failed signature, so that the node is never left thinking it may go on;
// its own outcome changes nothing.
void send_deny(const NodeHome& home, int64_t id, const std::optional<std::string>& nonce) {
  // The deny's own failure is only logged, because the caller already reports the earlier failure.
  if (auto denied = node_call(home, "approvals.resolve", resolve_params(id, false, nonce), kResolveTimeout); !denied)
    platform::log_warn(
        kTarget, "the deny that follows a failed answer was not delivered: " + node_error_message(denied.error()));
}

constexpr std::string_view kCheckOwner = "approval ";

// Every owner this file creates starts with kCheckOwner, which lets end_checks_except find them
// all and leave other owners' checks alone.
std::string check_owner(const std::string& identity) { return std::string(kCheckOwner) + identity; }

// A polkit check outlives nothing it confirms: the checks of every approval but the current one end.
void end_checks_except(const std::optional<std::string>& current) {
  // With no current approval, keep is none, so every approval check ends; otherwise every one
  // except the current approval's owner ends.
  const std::optional<std::string> keep = current ? std::optional(check_owner(*current)) : std::nullopt;
  end_polkit_checks([&](std::string_view owner) { return owner.starts_with(kCheckOwner) && owner != keep; });
}

// Decided and current change under one lock; the checks and the sheet are touched after the lock
// is released.
void finish_approval(AppState& state, ApprovalSheet& sheet, const Json& approval) {
  {
    std::lock_guard lock(state.approval_state.mutex);
    state.approval_state.value.decided.insert(approval_identity(approval));
    state.approval_state.value.current.reset();
  }
  end_checks_except(std::nullopt);
  sheet.hide();
  sheet.send(nullptr);
}

std::string deny_after_key_error(const NodeHome& home, int64_t id, const std::optional<std::string>& nonce,
                                 const ApprovalKeyError& error) {
  send_deny(home, id, nonce);
  return error.display_text();
}

// Reads "/approver/enrolled" from the cached node status under its lock; only a JSON true counts,
// and a missing key means not enrolled.
bool approver_enrolled(AppState& state) {
  static const Json::json_pointer kEnrolled("/approver/enrolled");
  std::lock_guard lock(state.status_cache.mutex);
  const Json& status = state.status_cache.value.status;
  return status.is_object() && status.contains(kEnrolled) && status.at(kEnrolled) == Json(true);
}

// Signs an allow where the platform key is set up and enrolled; Linux never gets here.
std::expected<void, std::string> sign_allow(AppState& state, ApprovalKey& key, const Json& approval, int64_t id,
                                            const std::string& nonce, Json& params) {
  const std::string summary = summary_of(approval);
  const uint64_t ts = unix_now_secs();
  // The dereference of request_id relies on decide_approval having checked that the member exists
  // before taking this path.
  const std::string payload = approval_payload(id, *string_member(approval, "request_id"), nonce, true, summary, ts);
  auto sig = key.sign({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, approval_prompt(summary));
  if (!sig) {
    // A cancel from the key prompt sends no deny, so the approval stays pending and can be
    // answered again; any other key error denies it.
    if (sig.error().kind == ApprovalKeyError::Kind::Cancelled) return std::unexpected(std::string("cancelled"));
    return std::unexpected(deny_after_key_error(state.node_home, id, nonce, sig.error()));
  }
  params["sig"] = base64url(*sig);
  params["ts"] = ts;
  return {};
}

}  // namespace

void AppApprovalSheet::show() { show_approval_window(app_); }
void AppApprovalSheet::hide() { hide_approval_window(app_); }
void AppApprovalSheet::send(const Json& payload) { emit_to_window(app_, "approval", "approval-current", payload); }
void AppApprovalSheet::notify(const std::string& title, const std::string& body) {
  show_host_notification(title, body);
}

// Joins the id (or -1 when it has none) and the raw JSON text of "ts". For example,
// {"id":7,"ts":12} gives "7-12" and {"id":7} gives "7-". The same id with a new ts is therefore a
// different approval.
std::string approval_identity(const Json& approval) {
  std::string ts;
  if (approval.is_object())
    if (const auto it = approval.find("ts"); it != approval.end()) ts = it->dump();
  return std::to_string(approval_id(approval).value_or(-1)) + "-" + ts;
}

Json approval_for_ui(const Json& approval) {
  Json copy = approval;
  // Strips the nonce from every copy the web sheet receives; the nonce is kept only in
  // approval_state.
  if (copy.is_object()) copy.erase("nonce");
  return copy;
}

// The summary is decoded lossily and cut to 200 characters before the prefix is added.
std::string approval_prompt(std::string_view summary) {
  return "Allow Quvo AI to: " + std::string(platform::first_chars(platform::utf8_lossy(summary), 200));
}

// A current approval still in the list is returned as the list's fresh copy. Otherwise the first
// entry in list order whose identity is not yet decided is chosen. A list that is not an array
// gives none.
std::optional<Json> pick_current_approval(const std::optional<Json>& current, const Json& list,
                                          const std::set<std::string>& decided) {
  if (!list.is_array()) return std::nullopt;
  if (current) {
    const std::string identity = approval_identity(*current);
    for (const auto& item : list)
      if (approval_identity(item) == identity) return item;
  }
  for (const auto& item : list)
    if (!decided.contains(approval_identity(item))) return item;
  return std::nullopt;
}

std::optional<Json> current_approval(const AppState& state) {
  std::lock_guard lock(state.approval_state.mutex);
  if (!state.approval_state.value.current) return std::nullopt;
  return approval_for_ui(*state.approval_state.value.current);
}

void update_approvals(AppState& state, ApprovalSheet& sheet, const Json& approvals) {
  std::optional<std::string> before, after;
  {
    std::lock_guard lock(state.approval_state.mutex);
    ApprovalState& queue = state.approval_state.value;
    before = identity_of(queue.current);
    queue.current = pick_current_approval(queue.current, approvals, queue.decided);
    after = identity_of(queue.current);
  }
  // A current approval refreshed from the list is the same request: the sheet already shows it.
  if (before == after) return;
  end_checks_except(after);
  const std::optional<Json> payload = current_approval(state);
  if (!payload) {
    sheet.hide();
    sheet.send(nullptr);
    return;
  }
  sheet.show();
  // The notification text is the summary cut to 140 characters, which is shorter than the prompt's
  // 200.
  sheet.notify(std::string(kApprovalTitle),
               std::string(platform::first_chars(platform::utf8_lossy(summary_of(*payload)), 140)));
  sheet.send(*payload);
}

void update_approvals(platform::App& app, const Json& approvals) {
  const auto state = app.try_state<AppState>();
  // Before AppState is managed there is nothing to update, so the list is ignored.
  if (!state) return;
  AppApprovalSheet sheet(app);
  update_approvals(*state, sheet, approvals);
}

std::expected<void, std::string> decide_approval(AppState& state, ApprovalSheet& sheet, int64_t id, bool allow,
                                                 bool always) {
  // Works on a copy, so the lock is not held during polkit or node calls. An id that no longer
  // matches the current approval is refused as gone.
  const std::optional<Json> approval = state.approval_state.copy().current;
  if (!approval || approval_id(*approval) != id) return std::unexpected(std::string(kRequestGone));
  const std::optional<std::string> nonce = string_member(*approval, "nonce");

  Json params = resolve_params(id, allow, nonce);
  // "always" is sent only together with an allow; a deny ignores it.
  if (allow && always) params["always"] = true;
  if (allow) {
    ApprovalKey* key = state.approval_key.get();
    // Signing needs all four: a key, a nonce, a request_id and an enrolled approver. Without any
    // one of them, polkit confirms the allow instead.
    if (key && nonce && string_member(*approval, "request_id") && approver_enrolled(state)) {
      if (auto signed_allow = sign_allow(state, *key, *approval, id, *nonce, params); !signed_allow)
        return std::unexpected(signed_allow.error());
    } else {
      // Blocks until the user answers. The owner tag lets update_approvals end this check if the
      // approval is replaced meanwhile.
      const NativeApproval confirmed = polkit_check(check_owner(approval_identity(*approval)));
      // A request that went away while polkit asked (denied from the sheet, expired, replaced) is not
      // answered again, whatever the check said.
      if (identity_of(state.approval_state.copy().current) != approval_identity(*approval))
        return std::unexpected(std::string(kRequestGone));
      if (confirmed == NativeApproval::Refused) return std::unexpected(std::string("cancelled"));
      if (confirmed == NativeApproval::Broken) return std::unexpected(std::string(kPolkitBrokenText));
      // When the node lists no pending approvals, the current approval becomes none, and this step
      // hides the sheet and clears it.
      if (confirmed == NativeApproval::NoAgent) return std::unexpected(std::string(kPolkitNoAgentText));
    }
  }

  // A deny goes straight here without a check; an allow reaches here only after it was confirmed.
  auto resolved = node_call(state.node_home, "approvals.resolve", params, kResolveTimeout);
  if (resolved) {
    finish_approval(state, sheet, *approval);
    return {};
  }
  // After a failed allow, a deny is sent with the same nonce so that the node cannot go ahead on
  // an unclear answer.
  if (allow) send_deny(state.node_home, id, nonce);
  // The approval is not marked decided: while the node still lists it, the sheet keeps it and the user
  // can answer again.
  return std::unexpected(node_error_message(resolved.error()));
}

std::expected<void, std::string> decide_approval(platform::App& app, int64_t id, bool allow, bool always) {
  const auto state = app.try_state<AppState>();
  // With no AppState there is no current approval, so the answer is the same "request gone" text.
  if (!state) return std::unexpected(std::string(kRequestGone));
  AppApprovalSheet sheet(app);
  return decide_approval(*state, sheet, id, allow, always);
}

}  // namespace quvo
