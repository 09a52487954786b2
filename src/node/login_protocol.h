#pragma once
// What the node's `login` sub-command prints and what the host makes of it: the pairing status sent
// as "pairing", the meaning of one output line, the error sentences of a failed pairing, the device
// name, and the login command line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/shared_types.h"
#include "platform/base/json.h"
#include "platform/base/process.h"

namespace quvo {

// The status as the pages receive it: keys in a fixed order, absent values left out, no pairing id.
Json to_json(const PairingStatus& status);

// The meaning of one output line of the login child.
namespace login_event {
struct Code {
  std::string code;
  std::optional<std::string> url;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> pairing_id;
  bool operator==(const Code&) const = default;
};
struct Approved {
  std::optional<std::string> approved_by;  // at most 120 characters
  bool operator==(const Approved&) const = default;
};
struct Error {
  std::string code, message;
  bool operator==(const Error&) const = default;
};
struct NoJsonSupport {
  bool operator==(const NoJsonSupport&) const = default;
};
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
}  // namespace login_event
using LoginEvent = std::variant<login_event::Code, login_event::Approved, login_event::Error,
                                login_event::NoJsonSupport, login_event::Ignored>;

// A JSON event line ({"event": "code" | "approved" | "error", ...}) or, failing that, one of the
// plain forms: "... code XXXX-XXXX ...", "Pairing failed: [reason: ]message", "Paired as ...", or an
// old node's refusal of "--json".
LoginEvent parse_login_event(std::string_view line);

// The code after the first "code " of the line, when it is a pairing code.
std::optional<std::string> parse_plain_code_line(std::string_view line);

// Eight ASCII letters or digits, or nine with "-" as the fifth.
bool is_pairing_code(std::string_view text);

// The failed status for an error the node reported, with the sentence the user sees.
PairingStatus pairing_error_message(std::string_view code, std::string_view message);
PairingStatus failed_status(std::string reason, std::string message);

struct LoginCommandLine {
  std::filesystem::path program, home_dir;
  std::string api_url, edge_url;             // as the environment holds them; trailing "/" are removed
  std::optional<std::string> chosen_origin;  // the chosen server's origin, if any
  std::string name;                          // the device name
  bool json = true, force = false;
};

// The node command for `login`: "--json", "--force" as asked, "--api", "--edge", "--lan-http" for a
// chosen server reached over http, "--name". Output streams are left for the caller to set.
platform::Command login_command(const LoginCommandLine& line);

}  // namespace quvo
