/*
 * Builds the exact texts the node checks and gets them signed by the approval key when the node
 * demands it. node_call_with_proof first sends an operation plainly; only an API error
 * "proof_required" leads it to fetch a challenge, sign op_payload through the ApprovalKey and
 * resend once with params["proof"]. enroll_approver reads the node id from "status", signs
 * enroll_payload over the key's public half and a fresh challenge, and sends "approver.enroll".
 * approver_status then compares the node's recorded key id with key_fingerprint of the local key.
 * The App overloads take the node home and key slot from AppState, falling back to the default
 * home and no key when no state is managed.
 */
#include "computer/approver.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "core/state.h"
#include "node/home_files.h"
#include "node/local_api.h"

namespace quvo {

namespace {

using namespace std::chrono_literals;

// Every node request in this file uses this 15-second limit, the challenge fetch and the signed
// retry included.
constexpr auto kProofTimeout = 15s;

// Joins the parts with LF between them and none after the last, so {"a", "", "c"} gives "a\n\nc":
// an empty part still keeps its line, and each field stays at a fixed line position.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (const auto part : parts) {
    if (!first) out += '\n';
    out += part;
    first = false;
  }
  return out;
}

// Reinterprets the text's bytes unchanged; the span only borrows them, so the text must outlive
// the call it is passed to.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Without a managed AppState the request goes to node_home_dir() with the other NodeHome field
// left empty.
NodeHome home_of(platform::App& app) {
  const auto state = app.try_state<AppState>();
  return state ? state->node_home : NodeHome{node_home_dir(), {}};
}

// No state means no key, which node_call_with_proof reports as kKeyNotSetUp and enroll_approver as
// kNoSecureKey.
ApprovalKey* key_of(platform::App& app) {
  const auto state = app.try_state<AppState>();
  return state ? state->approval_key.get() : nullptr;
}

// A challenge from the node, or why there is none.
std::expected<std::string, NodeError> fetch_challenge(const NodeHome& home) {
  // Transport and API failures pass through as they came; an answer without a string "challenge"
  // becomes a local kNoChallenge error.
  auto answer = node_call(home, "approver.challenge", Json::object(), kProofTimeout);
  if (!answer) return std::unexpected(answer.error());
  if (auto challenge = string_member(*answer, "challenge")) return *challenge;
  return std::unexpected(NodeError::local(std::string(kNoChallenge)));
}

// The signature of `payload` in base64url, or the sentence for a cancelled or failed prompt.
std::expected<std::string, std::string> sign_text(ApprovalKey& key, std::string_view payload, std::string_view prompt) {
  // A cancelled prompt is reduced to the bare word "cancelled" that callers look for; any other
  // failure carries display_text's sentence.
  auto sig = key.sign(bytes_of(payload), prompt);
  if (sig) return base64url(*sig);
  if (sig.error().kind == ApprovalKeyError::Kind::Cancelled) return std::unexpected(std::string("cancelled"));
  return std::unexpected(sig.error().display_text());
}

}  // namespace

std::string ApprovalKeyError::display_text() const {
  // Cancelled ignores detail; every other kind is shown as Failed with its detail appended.
  if (kind == Kind::Cancelled) return "Approval was cancelled.";
  return "This computer cannot create an approval key: " + detail;
}

std::string sha256_hex(std::string_view bytes) {
  // The hex buffer holds 64 digits plus the NUL that sodium_bin2hex writes, and the returned
  // string stops at that NUL.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, clamped to 0 rather than wrapped to a
  // huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string base64url(std::span<const uint8_t> bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // sodium_base64_encoded_len counts the terminating NUL, so the buffer is one longer than the
  // text: 64 signature bytes need 86 characters in an 87-byte buffer; empty input ends as "".
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Stripping trailing "=" first makes padded and unpadded keys give one fingerprint; the buffer of
// size*3/4+1 covers the decoded length, e.g. 43 characters leave 33 slots for 32 bytes.
std::optional<std::string> key_fingerprint(std::string_view public_key) {
  while (!public_key.empty() && public_key.back() == '=') public_key.remove_suffix(1);
  std::vector<unsigned char> decoded(public_key.size() * 3 / 4 + 1);
  size_t length = 0;
  // The decoder refuses padding here, any character outside the alphabet and spare bits that are not zero.
  if (sodium_base642bin(decoded.data(), decoded.size(), public_key.data(), public_key.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  // Keeps 16 hex digits, the first 8 bytes of the digest; approver_status compares this with the
  // node's key id.
  return sha256_hex({reinterpret_cast<const char*>(decoded.data()), length}).substr(0, 16);
}

std::string op_canonical_value(std::string_view op, const std::vector<std::string>& items, bool on) {
  const std::string flag = on ? "on" : "off";
  if (op == "apps.set") {
    // Sorting and dropping exact (case-sensitive) duplicates makes the signed hash independent of
    // list order: {"b", "a", "b"} becomes "a\nb".
    std::vector<std::string> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string out;
    for (size_t i = 0; i < sorted.size(); ++i) out += (i ? "\n" : "") + sorted[i];
    return out;
  }
  if (op == "approval.set") return flag;
  // Only the first item counts, then the flag, e.g. {"x"} with on gives "x\non"; no items give
  // "\non".
  if (op == "browsers.set") return (items.empty() ? std::string() : items.front()) + "\n" + flag;
  // Any other op, "resume" among them, is signed over the hash of the empty text.
  return "";
}

std::string op_payload(std::string_view op, std::string_view canonical, std::string_view challenge, uint64_t ts) {
  // The canonical value travels only as its SHA-256 hex, so the signed text has five lines
  // whatever the op's size.
  return lines({"morlu-op-v1", op, sha256_hex(canonical), challenge, std::to_string(ts)});
}

std::string approval_payload(int64_t approval_id, std::string_view request_id, std::string_view nonce, bool allow,
                             std::string_view summary, uint64_t ts) {
  // The summary is hashed as well, and the id prints as signed decimal.
  return lines({"morlu-approval-v1", std::to_string(approval_id), request_id, nonce, allow ? "allow" : "deny",
                sha256_hex(summary), std::to_string(ts)});
}

std::string enroll_payload(std::string_view node_id, std::string_view challenge, std::string_view public_key,
                           uint64_t ts) {
  // The public key appears exactly as the key returned it, padded or not, and is sent in the same
  // form.
  return lines({"morlu-enroll-v1", node_id, challenge, public_key, std::to_string(ts)});
}

Json OpProof::to_json() const { return Json{{"challenge", challenge}, {"ts", ts}, {"sig", sig}}; }

NodeResult node_call_with_proof(const NodeHome& home, ApprovalKey* key, std::string_view op, std::string_view canonical,
                                std::string_view prompt, Json params) {
  // Non-object params such as null become an empty object so params["proof"] can be set for the
  // retry.
  if (!params.is_object()) params = Json::object();
  auto first = node_call(home, op, params, kProofTimeout);
  // Success, local or transport errors, and any API error other than "proof_required" return
  // unchanged; only that demand starts signing.
  if (first || first.error().kind != NodeErrorKind::Api || first.error().code != "proof_required") return first;
  // Without a key no challenge is requested and the user sees no prompt.
  if (!key) return std::unexpected(NodeError::local(std::string(kKeyNotSetUp)));

  auto challenge = fetch_challenge(home);
  if (!challenge) return std::unexpected(challenge.error());
  // The same ts goes into the signed text and into the proof, so the node can rebuild the text it
  // verifies.
  const uint64_t ts = unix_now_secs();
  auto sig = sign_text(*key, op_payload(op, canonical, *challenge, ts), prompt);
  if (!sig) return std::unexpected(NodeError::local(sig.error()));
  params["proof"] = OpProof{*challenge, ts, *sig}.to_json();
  // A second demand for proof is the node's last word: answering it again could loop on the user's prompt.
  return node_call(home, op, std::move(params), kProofTimeout);
}

NodeResult node_call_with_proof(platform::App& app, std::string_view op, std::string_view canonical,
                                std::string_view prompt, Json params) {
  return node_call_with_proof(home_of(app), key_of(app), op, canonical, prompt, std::move(params));
}

std::expected<void, std::string> enroll_approver(const NodeHome& home, ApprovalKey* key) {
  // Checked before any node request, so a keyless computer never contacts the node here.
  if (!key) return std::unexpected(std::string(kNoSecureKey));
  auto status = node_call(home, "status", Json{{"fresh", false}}, kProofTimeout);
  if (!status) return std::unexpected(node_error_message(status.error()));
  // The node id is part of the signed enrolment text, so enrolment stops with kNodeUnnamed when
  // status lacks it.
  const auto node_id = string_member(*status, node_home::status_key::kNodeId);
  if (!node_id) return std::unexpected(std::string(kNodeUnnamed));
  auto public_key = key->public_key();
  if (!public_key) return std::unexpected(public_key.error().display_text());
  auto challenge = fetch_challenge(home);
  if (!challenge) return std::unexpected(node_error_message(challenge.error()));
  const uint64_t ts = unix_now_secs();
  // sign_text's error is already the user-facing sentence or "cancelled", so it is returned
  // without node_error_message.
  auto sig = sign_text(*key, enroll_payload(*node_id, *challenge, *public_key, ts), kEnrolPrompt);
  if (!sig) return std::unexpected(sig.error());
  auto enrolled =
      node_call(home, "approver.enroll",
                Json{{"public_key", *public_key}, {"challenge", *challenge}, {"ts", ts}, {"sig", *sig}}, kProofTimeout);
  if (!enrolled) return std::unexpected(node_error_message(enrolled.error()));
  return {};
}

std::expected<void, std::string> enroll_approver(platform::App& app) {
  return enroll_approver(home_of(app), key_of(app));
}

std::string approver_status(const Json* status, const std::optional<std::string>& fingerprint, bool has_key) {
  namespace key = node_home::status_key;
  // The checks run in order: a missing status or one without the approver member gives
  // "unsupported" even when there is no key.
  if (!status || !status->is_object() || !status->contains(key::kApprover)) return "unsupported";
  if (!has_key) return "no_key";
  const Json& approver = (*status)[key::kApprover];
  const auto enrolled = approver.is_object() ? approver.find(key::kEnrolled) : approver.end();
  // Anything but a boolean true under the enrolled member, including a non-object approver, needs
  // enrolment.
  if (!approver.is_object() || enrolled == approver.end() || !enrolled->is_boolean() || !enrolled->get<bool>())
    return "needs_enrolment";
  // A fingerprint is required: none, or a key id that differs or is missing, gives "mismatch".
  if (fingerprint && string_member(approver, key::kKeyId) == fingerprint) return "ready";
  return "mismatch";
}

}  // namespace quvo
