// Reading a command's arguments: injected values first, then the payload keys, in the row's order.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/commands.h"
#include "core/state.h"
#include "platform/base/json_dups.h"
#include "platform/bridge/json_args.h"

namespace quvo {
namespace {

using platform::args_error_text;

// A repeated key inside the argument object, which the parsed value no longer shows.
std::optional<std::string> repeated_key(const platform::Payload& payload, std::string_view key) {
  // Without the payload's raw text there is nothing to scan, so no repeat is reported; otherwise
  // the key is looked up as a top-level pointer such as "/server".
  if (payload.text.empty()) return std::nullopt;
  return platform::json_repeated_key_at(payload.text, "/" + std::string(key));
}

// These three kinds accept an absent key or a JSON null and read it as std::monostate; every other
// kind needs a value.
bool optional_kind(ArgKind kind) {
  return kind == ArgKind::OptText || kind == ArgKind::OptFlag || kind == ArgKind::OptServerChoice;
}

// The value of one payload argument, or the detail of its failure.
std::expected<ArgValue, std::string> read_value(std::string_view command, const ArgSpec& arg,
                                                const platform::Payload& payload) {
  // A bytes payload has no keys, so the first declared argument fails here; this is how a command
  // with arguments refuses a raw body.
  if (payload.is_bytes) return std::unexpected(platform::bytes_payload_detail(command, arg.key));
  const Json* value = platform::find_key(payload.json, arg.key);
  if (!value) {
    if (optional_kind(arg.kind)) return ArgValue{};
    return std::unexpected(platform::missing_key_detail(command, arg.key));
  }
  // A null counts as absent only for optional kinds; a null under a required key falls through to
  // its kind's conversion, which reports the failure.
  if (value->is_null() && optional_kind(arg.kind)) return ArgValue{};
  switch (arg.kind) {
    case ArgKind::Text:
    case ArgKind::OptText: {
      auto text = platform::as_text(*value);
      if (!text) return std::unexpected(text.error());
      return ArgValue{std::move(*text)};
    }
    case ArgKind::Flag:
    case ArgKind::OptFlag: {
      auto flag = platform::as_flag(*value);
      if (!flag) return std::unexpected(flag.error());
      return ArgValue{*flag};
    }
    case ArgKind::Integer: {
      auto n = platform::as_integer(*value);
      if (!n) return std::unexpected(n.error());
      return ArgValue{*n};
    }
    case ArgKind::TextList: {
      if (!value->is_array()) return std::unexpected(platform::invalid_type_detail(*value, "a sequence"));
      std::vector<std::string> out;
      out.reserve(value->size());
      for (const auto& element : *value) {
        auto text = platform::as_text(element);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
      }
      return ArgValue{std::move(out)};
    }
    case ArgKind::ValueList: {
      if (!value->is_array()) return std::unexpected(platform::invalid_type_detail(*value, "a sequence"));
      // The array is kept whole, with elements of any type; only the outer shape is checked.
      return ArgValue{*value};
    }
    case ArgKind::OptServerChoice: {
      auto choice = server_choice_from_json(*value);
      if (!choice) return std::unexpected(choice.error());
      // The repeat check runs only for a server choice and only after its value converts, so a
      // malformed value is reported before a repeated key.
      if (auto dup = repeated_key(payload, arg.key)) return std::unexpected("duplicate field `" + *dup + "`");
      return ArgValue{std::move(*choice)};
    }
  }
  // Reached only if the kind lies outside the listed enumerators.
  return std::unexpected(std::string("unknown argument kind"));
}

}  // namespace

// Scans the arguments in row order and takes the first with this key; a kind mismatch or a missing
// key is a bug in the body, so both throw instead of returning a default.
const ArgValue& Invocation::arg(std::string_view key, ArgKind kind) const {
  for (const NamedArg& arg : args) {
    if (arg.key != key) continue;
    if (arg.kind != kind)
      throw std::logic_error("command " + std::string(name) + " reads its argument " + std::string(key) +
                             " as another kind than its row declares");
    return arg.value;
  }
  throw std::logic_error("command " + std::string(name) + " reads the undeclared argument " + std::string(key));
}

namespace {

// An absent optional is stored as std::monostate, which gives none; any held value is copied out.
template <class T>
std::optional<T> present(const ArgValue& value) {
  if (const T* held = std::get_if<T>(&value)) return *held;
  return std::nullopt;
}

}  // namespace

// A required kind never yields std::monostate in read_value, so the required accessors' std::get
// matches whenever arg returns.
const std::string& Invocation::text(std::string_view key) const {
  return std::get<std::string>(arg(key, ArgKind::Text));
}
std::optional<std::string> Invocation::opt_text(std::string_view key) const {
  return present<std::string>(arg(key, ArgKind::OptText));
}
bool Invocation::flag(std::string_view key) const { return std::get<bool>(arg(key, ArgKind::Flag)); }
std::optional<bool> Invocation::opt_flag(std::string_view key) const {
  return present<bool>(arg(key, ArgKind::OptFlag));
}
int64_t Invocation::integer(std::string_view key) const { return std::get<int64_t>(arg(key, ArgKind::Integer)); }
const std::vector<std::string>& Invocation::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(arg(key, ArgKind::TextList));
}
const Json& Invocation::values(std::string_view key) const { return std::get<Json>(arg(key, ArgKind::ValueList)); }
std::optional<ServerChoice> Invocation::server_choice(std::string_view key) const {
  return present<ServerChoice>(arg(key, ArgKind::OptServerChoice));
}

// The answer is chosen as none, then bytes, then parcel, then json, so json stays null and is
// ignored here.
Reply Reply::raw(std::string data) {
  Reply r;
  r.bytes = std::move(data);
  return r;
}

Reply Reply::raw(platform::Parcel data) {
  Reply r;
  r.parcel = std::make_shared<platform::Parcel>(std::move(data));
  return r;
}

// Nothing is sent to the responder for this reply.
Reply Reply::no_answer() {
  Reply r;
  r.none = true;
  return r;
}

std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Lengths are compared first as a quick reject; the match is exact bytes, and the pointer refers
// into the table returned by command_table().
const CommandSpec* find_command(std::string_view name) {
  for (const auto& row : command_table())
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

std::expected<Invocation, std::string> read_arguments(const CommandSpec& spec, const CallInput& input) {
  // A raw body reaches only a command that reads it: any other would leave its pieces waiting. (A
  // command with arguments refuses it when it reads the first.)
  if (input.payload && input.payload->is_bytes && spec.args.empty() &&
      std::find(spec.injected.begin(), spec.injected.end(), Inject::RawRequest) == spec.injected.end())
    return std::unexpected("command " + std::string(spec.name) + " takes no bytes payload");
  // The name is a view of the row's name and relies on the row staying alive.
  Invocation inv;
  inv.name = spec.name;
  inv.window_label = input.window_label;
  // Injected values are filled in the row's order, and the first missing one ends the reading
  // before any payload key is read.
  for (Inject inject : spec.injected) {
    switch (inject) {
      case Inject::App: inv.app = input.app; break;
      case Inject::Window:
        // Blocking calls are read with no window, so a command run as a task that injects Window
        // always fails here.
        if (!input.window) return std::unexpected(std::string(kNotAWindowText));
        inv.window = input.window;
        break;
      case Inject::State:
        // Null when the application has no AppState managed.
        if (!input.state) return std::unexpected(state_not_managed_text(spec.name));
        inv.state = input.state;
        break;
      case Inject::RawRequest:
        // A JSON payload leaves raw_body empty; headers are copied whenever the call brought them.
        if (input.payload && input.payload->is_bytes) inv.raw_body = input.payload->bytes;
        if (input.headers) inv.headers = *input.headers;
        break;
    }
  }
  // With no payload, every key reads as absent: optional arguments become none and required ones
  // report a missing key.
  static const platform::Payload kEmpty{false, Json::object(), {}};
  const platform::Payload& payload = input.payload ? *input.payload : kEmpty;
  inv.args.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    auto value = read_value(spec.name, arg, payload);
    // The detail is wrapped with the command and key, and reading stops at the first failing
    // argument.
    if (!value) return std::unexpected(args_error_text(spec.name, arg.key, value.error()));
    inv.args.push_back({arg.key, arg.kind, std::move(*value)});
  }
  return inv;
}

}  // namespace quvo
