#pragma once
// The dispatcher of the host's commands (one for each name in `kCommandNames`): the command table
// (name, argument keys and kinds, injected values, mode, body), the reading of arguments with their
// exact failure texts, and the running of each body inline on the main thread or as a task whose
// whole body runs on the blocking pool.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/server.h"
#include "platform/app/app.h"
#include "platform/base/json.h"
#include "platform/bridge/ipc.h"
#include "platform/bridge/ipc_parcel.h"

namespace quvo {

struct AppState;

// Where a body runs: inline on the main thread during the call, or off it as a task that hands the
// whole body to the blocking pool and waits for it (a body is one synchronous call, so there is no
// work the task could do itself).
enum class Mode : uint8_t { MainThread, Blocking };

enum class ArgKind : uint8_t { Text, OptText, Flag, OptFlag, Integer, TextList, ValueList, OptServerChoice };

enum class Inject : uint8_t { App, Window, State, RawRequest };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// One read argument: none (an absent optional), text, flag, integer, text list, value list (a JSON
// array) or server choice.
using ArgValue = std::variant<std::monostate, std::string, bool, int64_t, std::vector<std::string>, Json, ServerChoice>;

// One payload argument as read, under the key its row declares.
struct NamedArg {
  std::string_view key;
  ArgKind kind;
  ArgValue value;
};

// What a body receives: the injected values and the payload arguments under their keys. A body reads
// each argument by the key its row declares; reading a key the row does not declare, or with another
// accessor than its declared kind's, throws std::logic_error, which the dispatcher answers as a
// failed call.
struct Invocation {
  std::string_view name;
  platform::App* app = nullptr;
  platform::WebWindow* window = nullptr;  // MainThread only: the calling window during the call
  std::string window_label;
  std::shared_ptr<AppState> state;
  std::shared_ptr<platform::ByteReader> raw_body;  // save_file: the request's raw bytes; none for JSON
  platform::Headers headers;                       // save_file: the request's headers (names in lower case)
  std::vector<NamedArg> args;

  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const Json& values(std::string_view key) const;
  std::optional<ServerChoice> server_choice(std::string_view key) const;

 private:
  const ArgValue& arg(std::string_view key, ArgKind kind) const;
};

// A body's success: a JSON value, raw bytes, or no answer at all (the program restarts).
struct Reply {
  Json json = nullptr;
  std::optional<std::string> bytes;
  std::shared_ptr<platform::Parcel> parcel;  // bytes already in a shared-memory file
  bool none = false;

  Reply() = default;
  Reply(Json value) : json(std::move(value)) {}  // NOLINT: a JSON value is the common reply
  static Reply raw(std::string data);
  static Reply raw(platform::Parcel data);
  static Reply no_answer();
};

using Outcome = std::expected<Reply, std::string>;
using Body = Outcome (*)(Invocation&);
using Fallback = Json (*)();

struct CommandSpec {
  std::string_view name;
  std::vector<Inject> injected;
  std::vector<ArgSpec> args;
  Mode mode;
  Body body;
  // Blocking: the value answered when the blocking job ends without an outcome; none rejects with
  // the job's failure text ("task N panicked ...", "task N was cancelled").
  Fallback on_job_failure = nullptr;
};

// One row for each name in `kCommandNames`, in its order (the order the names are compared).
const std::vector<CommandSpec>& command_table();

// Replaces the body of one row and answers the one it had; for tests that must observe what a body
// receives. Call before any call of that command is in flight.
Body replace_body_for_tests(std::string_view name, Body body);

// The row whose name equals `name` byte for byte (no case folding, no trimming), or none.
const CommandSpec* find_command(std::string_view name);

// What a call brings for the argument reading.
struct CallInput {
  const platform::Payload* payload = nullptr;
  const platform::Headers* headers = nullptr;
  platform::App* app = nullptr;
  platform::WebWindow* window = nullptr;
  std::string window_label;
  std::shared_ptr<AppState> state;
};

// Reads the injected values and then the payload keys, in the row's order; the first failure gives
// its text and nothing later is read.
std::expected<Invocation, std::string> read_arguments(const CommandSpec& spec, const CallInput& input);

// The texts of injected values that are missing.
std::string state_not_managed_text(std::string_view command);
inline constexpr const char* kNotAWindowText = "current webview is not a WebviewWindow";

// The one command handler of the bridge: answers a call of one of the host's commands (at once on the
// main thread, later from its task otherwise) and returns true; returns false for any other name.
bool dispatch_command(platform::IpcCall& call);

}  // namespace quvo
