/*
 * Interprets the login child's output lines and builds the pairing status and the login command.
 * parse_login_event trims a line and reads it as a JSON event when it starts with '{' and parses;
 * otherwise it tries the plain-text forms. json_event checks each field and leaves out a malformed
 * optional field instead of rejecting the event. pairing_error_message maps reported errors to
 * user sentences through failed_status; to_json serializes a status; login_command extends
 * node_command with the login arguments.
 */
#include "node/login_protocol.h"

#include "backend/env.h"
#include "node/nodeproc.h"
#include "platform/base/utf8.h"

namespace quvo {

namespace {

constexpr size_t kApprovedByChars = 120;
constexpr size_t kPairingIdBytes = 64;

// Plain range checks keep the test to ASCII, whatever the locale.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only hex digits and '-' up to kPairingIdBytes; a pairing id that fails is left out of the Code
// event, which is still returned.
bool is_pairing_id(std::string_view id) {
  if (id.size() > kPairingIdBytes) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

LoginEvent json_event(const Json& doc) {
  using namespace login_event;
  // Parsed JSON that is not such an event is Ignored and does not fall back to the plain forms.
  if (!doc.is_object()) return Ignored{};
  const auto event = string_member(doc, "event");
  if (!event) return Ignored{};
  if (*event == "code") {
    const auto code = string_member(doc, "code");
    // Without a valid pairing code the whole event is ignored; url, expiresIn and pairingId are
    // each dropped alone when malformed.
    if (!code || !is_pairing_code(*code)) return Ignored{};
    Code c{*code, string_member(doc, "url"), std::nullopt, std::nullopt};
    // Only an unsigned integer is taken; a negative or fractional value leaves expires_in empty.
    if (const Json* e = find_member(doc, "expiresIn"); e && e->is_number_unsigned()) c.expires_in = e->get<uint64_t>();
    if (auto id = string_member(doc, "pairingId"); id && is_pairing_id(*id)) c.pairing_id = std::move(id);
    return c;
  }
  if (*event == "approved") {
    Approved a;
    // Only approvedBy.email is kept, cut by first_chars to kApprovedByChars; an event without it
    // is still Approved.
    if (const Json* by = find_member(doc, "approvedBy"); by && by->is_object())
      if (auto email = string_member(*by, "email"))
        a.approved_by = std::string(platform::first_chars(*email, kApprovedByChars));
    return a;
  }
  if (*event == "error")
    return Error{string_member(doc, "code").value_or("failed"), string_member(doc, "message").value_or("")};
  return Ignored{};
}

}  // namespace

Json to_json(const PairingStatus& s) {
  Json out = Json::object();
  out["state"] = s.state;
  // A key is written only when the optional holds a value, so absent fields are left out rather
  // than written as null.
  auto put = [&](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("code", s.code);
  put("url", s.url);
  put("reason", s.reason);
  put("message", s.message);
  put("expiresIn", s.expiresIn);
  put("shownAt", s.shownAt);
  put("approvedBy", s.approvedBy);
  return out;
}

bool is_pairing_code(std::string_view text) {
  // Example: "ABCD1234" passes as eight alphanumerics, "ABCD-1234" as nine with '-' at index 4,
  // and "ABC-D1234" fails.
  if (text.size() == 8) {
    for (char c : text)
      if (!ascii_alnum(c)) return false;
    return true;
  }
  if (text.size() != 9 || text[4] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != 4 && !ascii_alnum(text[i])) return false;
  return true;
}

std::optional<std::string> parse_plain_code_line(std::string_view line) {
  const auto at = line.find("code ");
  if (at == std::string_view::npos) return std::nullopt;
  // Takes the run of letters, digits and '-' after the first "code " only: in "code ABCD-1234."
  // the '.' ends the run and it passes, while "code ABCD-12345" fails at ten characters.
  size_t end = at + 5;
  while (end < line.size() && (line[end] == '-' || ascii_alnum(line[end]))) ++end;
  const auto taken = line.substr(at + 5, end - at - 5);
  if (!is_pairing_code(taken)) return std::nullopt;
  return std::string(taken);
}

LoginEvent parse_login_event(std::string_view raw) {
  using namespace login_event;
  const std::string_view line = platform::trim_white_space(raw);
  if (line.starts_with('{')) {
    // Text that starts with '{' but does not parse falls through to the plain forms.
    const Json doc = parse_json(line);
    if (!doc.is_discarded()) return json_event(doc);
  }
  if (auto code = parse_plain_code_line(line)) return Code{*code, std::nullopt, std::nullopt, std::nullopt};
  constexpr std::string_view kFailed = "Pairing failed: ";
  if (line.starts_with(kFailed)) {
    const std::string_view rest = line.substr(kFailed.size());
    // Example: "Pairing failed: denied: Declined" gives code "denied" and message "Declined";
    // without ": " the code is "failed" and the whole rest is the message.
    const auto colon = rest.find(": ");
    if (colon == std::string_view::npos) return Error{"failed", std::string(platform::trim_white_space(rest))};
    return Error{std::string(platform::trim_white_space(rest.substr(0, colon))),
                 std::string(platform::trim_white_space(rest.substr(colon + 2)))};
  }
  if (line.starts_with("Paired as ")) return Approved{};
  // Both phrases must appear on the line.
  if (line.find("unrecognized arguments") != std::string_view::npos && line.find("--json") != std::string_view::npos)
    return NoJsonSupport{};
  return Ignored{};
}

PairingStatus failed_status(std::string reason, std::string message) {
  PairingStatus s;
  s.state = "failed";
  s.reason = std::move(reason);
  s.message = std::move(message);
  return s;
}

PairingStatus pairing_error_message(std::string_view code, std::string_view message) {
  // Only upgrade_required and unknown codes show the node's own message; the other known codes
  // always use fixed sentences.
  auto given_or = [&](const char* fallback) { return message.empty() ? std::string(fallback) : std::string(message); };
  if (code == "upgrade_required")
    return failed_status("upgrade_required",
                         given_or("Your plan does not include another computer. Upgrade to connect this one."));
  // Both spellings give the reason "expired".
  if (code == "expired" || code == "pairing_expired")
    return failed_status("expired", "The code expired before it was approved. Try again.");
  if (code == "denied")
    return failed_status("denied", "The code was declined on your other device. Try again if that was a mistake.");
  if (code == "already_paired")
    return failed_status("already_paired",
                         "This computer is already connected. Reconnect to connect it again with this account.");
  // An unknown code is kept as the reason as given.
  return failed_status(std::string(code),
                       given_or("Pairing did not finish. Check your internet connection and try again."));
}

platform::Command login_command(const LoginCommandLine& line) {
  platform::Command c = node_command(line.program, line.home_dir);
  c.args.push_back("login");
  if (line.json) c.args.push_back("--json");
  if (line.force) c.args.push_back("--force");
  // Trailing slashes are removed from both URLs.
  c.args.insert(c.args.end(), {"--api", std::string(without_trailing_slashes(line.api_url)), "--edge",
                               std::string(without_trailing_slashes(line.edge_url))});
  if (line.chosen_origin && line.chosen_origin->starts_with("http://")) c.args.push_back("--lan-http");
  c.args.insert(c.args.end(), {"--name", line.name});
  return c;
}

}  // namespace quvo
