#pragma once
// The page bridge: how pages call the host and hear its events.
//
// A call is a POST from the page to "ipc://localhost/<command>" with a JSON body or raw bytes and
// the invocation token header. The token is random per process and is placed, with the bridge script
// (window.__quvoBridge), into the top frame of the embedded app pages only. A request without the
// token, or whose Origin is not the embedded origin, reaches nothing. Every other call passes the
// permission check for the calling web view's window label (never a name the page sends) before a
// handler sees it. Status 200 resolves the page's promise with the JSON (or raw bytes); any other
// status rejects it with the failure value. Answers name the embedded origin, never "*".
//
// The main thread only checks a call and hands it on: a JSON body past a few kilobytes, or with more
// than a few hundred members, is read and parsed on the blocking pool (at most 32 MB, nested at most
// 128 levels, 10000 members in all), and let go there too; raw bytes reach the command as a stream. The bridge sends
// raw bodies in pieces of at most 1 MB: the call carries the first piece, the whole length ("x-quvo-length") and a
// stream id ("x-quvo-stream"); each further piece is a POST to "ipc://localhost/.piece" with the same id, answered once
// the command has room for it. Where the bridge's web-process part is installed, a body of more than one piece goes
// through it instead (platform/bridge/ipc_given.h). A large byte answer goes the other way as a parcel
// (platform/bridge/ipc_parcel.h) when the call says the page can take one ("x-quvo-parcel"): the call is answered with
// a ticket, and the bridge's web-process part fetches the bytes for the same token, page and web view, once.
//
// The bridge also answers the framework's own commands: the event commands ("plugin:event|listen",
// "unlisten", "emit", "emit_to"), window dragging ("plugin:window|start_dragging") and the HTTP fetch
// commands ("plugin:http|..."). Listening is per web view and ends when its page loads again; a page
// can emit only to its own listeners.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app/app.h"
#include "platform/base/json.h"
#include "platform/bridge/acl.h"
#include "platform/bridge/byte_stream.h"
#include "platform/bridge/ipc_parcel.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace quvo::platform {

inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kTokenHeader = "x-quvo-token";

// JSON bodies nested deeper than this are refused before they are parsed: values are copied and
// printed recursively, and the web client never nests beyond a few dozen levels.
inline constexpr std::size_t kMaxCallDepth = 128;
inline constexpr const char* kTooDeepText = "The call's arguments are nested deeper than 128 levels.";
// Objects with more members than this are refused before they are parsed: reading one costs the
// square of its width, and the web client's objects hold a few dozen members at most.
inline constexpr std::size_t kMaxCallMembers = 1000;
inline constexpr const char* kTooWideText = "The call's arguments hold an object with more than 1000 members.";
// Many objects each within that bound still cost their sum, so the whole call is bounded too; the web
// client's largest call holds a few dozen members.
inline constexpr std::size_t kMaxCallMembersInAll = 10000;
inline constexpr const char* kTooManyMembersText = "The call's arguments hold more than 10000 members in all.";
// JSON bodies are read whole before they are parsed; raw bytes stream and are not bounded here.
inline constexpr std::size_t kMaxJsonBody = 32u << 20;
inline constexpr const char* kJsonTooLargeText = "The call's arguments are larger than 32 MB.";
// One request of a raw body; the bridge's pieces are 1 MB.
inline constexpr std::size_t kMaxPiece = 16u << 20;
inline constexpr std::string_view kPiecePath = ".piece";
inline constexpr std::string_view kStreamHeader = "x-quvo-stream";
inline constexpr std::string_view kLengthHeader = "x-quvo-length";

// A page listens to at most this many events, each named in at most this many bytes; the web client
// uses a few short names.
inline constexpr std::size_t kMaxListenedEvents = 256;
inline constexpr std::size_t kMaxEventName = 256;
inline constexpr const char* kEventNameTooLongText = "An event name is longer than 256 bytes.";
inline constexpr const char* kTooManyEventsText = "This page listens to too many events.";

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

// The body of a call: a JSON value, or raw bytes when the page sent a byte array.
struct Payload {
  bool is_bytes = false;
  Json json;                          // an object of arguments, or whatever the page sent
  std::string text;                   // the JSON text as the page sent it
  std::shared_ptr<ByteReader> bytes;  // raw bytes, as they arrive
};

// Answers one call exactly once, from any thread. Later answers are ignored.
class Responder {
 public:
  Responder() = default;
  explicit Responder(WebKitURISchemeRequest* request);  // takes a reference

  void resolve(const Json& value);
  // Bytes of at least kParcelMin go as a parcel (platform/bridge/ipc_parcel.h) when the call accepts them.
  void resolve_bytes(std::string bytes);
  // Bytes already in a parcel: handed over as they are, or read back when the call cannot take them.
  void resolve_parcel(Parcel parcel);
  void accept_parcels(WebKitWebView* view);  // main thread; the web view the call came from
  // Holds `guard` until the answer's bytes have left the host: handed to WebKit, or, for a parcel,
  // taken by the page, ended with it or left untaken too long.
  void hold_until_taken(std::shared_ptr<void> guard);
  void reject_value(const Json& value);
  void reject(std::string_view text) { reject_value(Json(std::string(text))); }  // as a JSON string
  bool answered() const;

  struct Pending;

 private:
  void finish(int status, std::string body, const char* content_type);
  std::shared_ptr<Pending> pending_;
};

struct IpcCall {
  std::string command;  // the key as the page called it
  Payload payload;
  Headers headers;
  std::string window_label;     // the label of the calling web view's window
  WebWindow* window = nullptr;  // main thread only, during the handler
  App* app = nullptr;
  std::vector<Scope> scopes;  // the scopes of the grants that matched
  Responder responder;

  std::string header(std::string_view name) const;  // "" when absent
};

// The host's command handler: answers `call` and returns true, or returns false (without answering)
// when the name is none of its commands; the bridge then rejects with "Command <name> not found".
using CommandHandler = std::function<bool(IpcCall& call)>;

// Registers the scheme, the bridge script and the permission check on the application. The
// authority is also kept as the application's managed `Authority`. Call once, before any window.
void install_ipc(App& app, std::shared_ptr<Authority> authority, CommandHandler handler);

// The process's invocation token; for the host's own tests of the refusal paths.
const std::string& invocation_token();

// The page-side bridge script with the token filled in.
std::string bridge_script(std::string_view token);

// Lets the page of `view` take the parcels of its calls. The windows' views are served from their
// creation; this is for views made outside the application (the host's tests of the refusal paths).
void serve_parcels(WebKitWebView* view);

// True when the page now shown in `view` listens to `event`. Main thread only.
bool page_listens(WebKitWebView* view, std::string_view event);

// Large answers that wait for their pages to take them, in all windows. Main thread only.
std::size_t parcels_waiting();

// Counts of refused requests, for diagnostics and tests.
struct IpcStats {
  std::atomic<unsigned long> refused_token{0}, refused_origin{0};
  std::atomic<unsigned long> parcels_taken{0};                        // large answers handed to a page in one piece
  std::atomic<unsigned long> parcels_refused{0}, parcels_expired{0};  // past the caps, or never taken
  std::atomic<unsigned long> given_taken{0};  // raw bodies read from the bridge's web-process part
};
IpcStats& ipc_stats();

}  // namespace quvo::platform
