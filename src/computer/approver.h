#pragma once
// The approver key and the texts it signs. The node may demand that a change, or the user's decision on
// one of its approvals, be signed by a key only this computer holds. Linux has no platform key that asks
// the user before it signs, so AppState's slot stays empty and every signing branch is dormant here; the
// texts and the exchange with the node are still exact, because the node checks them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/local_api.h"
#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo {

struct AppState;

struct ApprovalKeyError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // Failed only

  static ApprovalKeyError cancelled() { return {Kind::Cancelled, {}}; }
  static ApprovalKeyError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
  // "Approval was cancelled." or "This computer cannot create an approval key: " and the detail.
  std::string display_text() const;
};

// A key the platform keeps and that signs only after it has asked the user.
class ApprovalKey {
 public:
  virtual ~ApprovalKey() = default;
  // Makes the key when the platform has none yet; the host itself never calls it.
  virtual std::expected<void, ApprovalKeyError> create() = 0;
  // The public half in the base64 URL-safe alphabet, padded or not.
  virtual std::expected<std::string, ApprovalKeyError> public_key() = 0;
  // The raw signature of `payload`; `prompt` is the reason the platform shows the user. May block for
  // as long as the user takes to answer.
  virtual std::expected<std::vector<uint8_t>, ApprovalKeyError> sign(std::span<const uint8_t> payload,
                                                                     std::string_view prompt) = 0;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Whole seconds since the epoch by the system clock; 0 when the clock reads earlier.
uint64_t unix_now_secs();

// Base64 with the URL-safe alphabet and no padding, as signatures travel.
std::string base64url(std::span<const uint8_t> bytes);

// The first 16 hexadecimal characters of the SHA-256 of the decoded public key; none when the text (less
// any trailing "=") is not strict URL-safe base64.
std::optional<std::string> key_fingerprint(std::string_view public_key);

// The text that stands for an operation's effect inside its signed text.
std::string op_canonical_value(std::string_view op, const std::vector<std::string>& items, bool on);

// The three signed texts: lines joined by LF, none after the last.
std::string op_payload(std::string_view op, std::string_view canonical, std::string_view challenge, uint64_t ts);
std::string approval_payload(int64_t approval_id, std::string_view request_id, std::string_view nonce, bool allow,
                             std::string_view summary, uint64_t ts);
std::string enroll_payload(std::string_view node_id, std::string_view challenge, std::string_view public_key,
                           uint64_t ts);

// What travels as params["proof"] after the node answered "proof_required".
struct OpProof {
  std::string challenge;
  uint64_t ts = 0;
  std::string sig;  // base64url without padding
  Json to_json() const;
};

inline constexpr std::string_view kKeyNotSetUp =
    "This computer's approval key is not set up yet. Open the Computer page and turn on approvals.";
inline constexpr std::string_view kNoSecureKey = "This computer has no secure approval key.";
inline constexpr std::string_view kNoChallenge = "The helper sent no challenge.";
inline constexpr std::string_view kNodeUnnamed = "The helper did not say who it is.";
inline constexpr std::string_view kEnrolPrompt =
    "Set up Quvo AI to ask for your Touch ID before Quvo acts on this computer";

// Sends `op`; when the node demands a proof, fetches a challenge, signs op_payload with `key` and sends
// again once. A failure is the node's error as it came, or a local one whose message is the sentence the
// web client shows ("cancelled" when the user cancelled the key's prompt); node_error_message reads both.
NodeResult node_call_with_proof(const NodeHome& home, ApprovalKey* key, std::string_view op, std::string_view canonical,
                                std::string_view prompt, Json params);
// The same with AppState's node home and key slot.
NodeResult node_call_with_proof(platform::App& app, std::string_view op, std::string_view canonical,
                                std::string_view prompt, Json params);

// Enrols the key's public half with the node; no node request is made without a key.
std::expected<void, std::string> enroll_approver(const NodeHome& home, ApprovalKey* key);
std::expected<void, std::string> enroll_approver(platform::App& app);

// How far the key is set up: "unsupported", "no_key", "needs_enrolment", "ready" or "mismatch".
// `status` is the node's status object, or none when it did not answer.
std::string approver_status(const Json* status, const std::optional<std::string>& fingerprint, bool has_key);

}  // namespace quvo
