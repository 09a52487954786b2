#include "platform/bridge/ipc.h"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/app/embedded_files.h"
#include "platform/app/scheme_response.h"
#include "platform/app/webview.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/json_dups.h"
#include "platform/base/json_width.h"
#include "platform/base/log.h"
#include "platform/base/main_loop.h"
#include "platform/base/main_thread_ptr.h"
#include "platform/base/random.h"
#include "platform/base/runtime.h"
#include "platform/bridge/events.h"
#include "platform/bridge/http_fetch.h"
#include "platform/bridge/ipc_given.h"
#include "platform/bridge/ipc_parcel.h"
#include "platform/bridge/json_args.h"

namespace quvo::platform {

struct Responder::Pending {
  // Let go on the main thread, also for a call left unanswered (the program restarts on success).
  MainThreadPtr<WebKitURISchemeRequest> request;
  std::atomic<bool> answered{false};
  // Set when the calling page can take a large byte answer as a parcel: the view it must come from.
  bool parcels = false;
  GWeakRef view;
  std::shared_ptr<void> guard;  // let go once the bytes have left
  Pending() { g_weak_ref_init(&view, nullptr); }
  ~Pending() { g_weak_ref_clear(&view); }
};

namespace {

struct Bridge {
  App* app = nullptr;
  std::shared_ptr<Authority> authority;
  CommandHandler handler;
  std::string token;
  WebKitUserScript* script = nullptr;
  // Events each page listens to, by web view; emptied when the view commits a new page.
  std::unordered_map<WebKitWebView*, std::set<std::string, std::less<>>> listening;
  // Raw bodies that still take pieces, by web view and the page's stream id.
  std::map<std::pair<WebKitWebView*, std::string>, std::weak_ptr<ByteStream>> streams;
  // Large byte answers that wait for the page to take them, by ticket; each is taken once.
  struct Waiting {
    WebKitWebView* view;
    Parcel parcel;
    std::shared_ptr<void> guard;
    LoopSource expiry;
  };
  std::map<std::string, Waiting, std::less<>> parcels;
  std::string extension_dir;  // the bridge's web-process part; "" when it is not installed
  GivenBodies given;          // raw bodies its web-process part handed over, waiting for their calls
};

Bridge* g_bridge = nullptr;

void finish_now(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type) {
  // Only the embedded origin may read an answer.
  HeaderList headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}, {"Vary", "Origin"}};
  if (content_type) headers.emplace_back("Content-Type", content_type);
  finish_scheme_request(request, status, headers, std::move(body));
}

// A refusal before any check passed: no CORS header, so the page cannot read it.
void refuse(WebKitURISchemeRequest* request, const char* why) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  log_warn(platform_log_target("ipc"), std::string("refused a request to ") + (uri ? uri : "") + ": " + why);
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new());
  const GObjectPtr<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(stream.get(), 0));
  webkit_uri_scheme_response_set_status(reply.get(), 403, "Forbidden");
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

Headers read_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter it;
  const char *name = nullptr, *value = nullptr;
  soup_message_headers_iter_init(&it, headers);
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string n(name);
    for (auto& c : n) c = static_cast<char>(g_ascii_tolower(c));
    out.emplace_back(std::move(n), value);
  }
  return out;
}

std::string find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

enum class ReadEnd { Complete, Over, Failed };

// Appends the stream's bytes to `out` until its end, or until `out` holds more than `cap` bytes.
// WebKit's body streams hold bytes that are already here, so a read never waits on the page.
ReadEnd read_into(GInputStream* stream, std::string& out, std::size_t cap) {
  if (!stream) return ReadEnd::Complete;
  char buf[65536];
  while (out.size() <= cap) {
    const gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) return ReadEnd::Failed;
    if (n == 0) return ReadEnd::Complete;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return ReadEnd::Over;
}

std::expected<Payload, std::string> json_payload(std::string text) {
  Payload payload;
  if (text.empty()) {
    payload.json = Json::object();
    return payload;
  }
  if (!json_depth_at_most(text, kMaxCallDepth)) return std::unexpected(std::string(kTooDeepText));
  if (!json_members_at_most(text, kMaxCallMembers)) return std::unexpected(std::string(kTooWideText));
  if (!json_members_in_all_at_most(text, kMaxCallMembersInAll))
    return std::unexpected(std::string(kTooManyMembersText));
  payload.json = parse_json(text);
  if (payload.json.is_discarded()) return std::unexpected(std::string("the call's arguments are not JSON"));
  payload.text = std::move(text);
  return payload;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_app_page(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && origin_of(uri) == kAppOrigin;
}

// "plugin:<group>|<name>" split in two; false for an own command.
bool split_plugin(std::string_view key, std::string_view& group, std::string_view& name) {
  if (!key.starts_with("plugin:")) return false;
  std::string_view rest = key.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    group = rest;
    name = rest;
  } else {
    group = rest.substr(0, bar);
    name = rest.substr(bar + 1);
  }
  return true;
}

std::expected<std::string, std::string> text_arg(const IpcCall& call, std::string_view name, std::string_view key) {
  if (call.payload.is_bytes) return std::unexpected(args_error_text(name, key, bytes_payload_detail(name, key)));
  const Json* v = find_key(call.payload.json, key);
  if (!v) return std::unexpected(args_error_text(name, key, missing_key_detail(name, key)));
  auto text = as_text(*v);
  if (!text) return std::unexpected(args_error_text(name, key, text.error()));
  return text;
}

bool handle_event_command(std::string_view name, IpcCall& call, WebKitWebView* view) {
  if (name == "listen" || name == "unlisten") {
    auto event = text_arg(call, name, "event");
    if (!event) return call.responder.reject(event.error()), true;
    if (event->size() > kMaxEventName) return call.responder.reject(kEventNameTooLongText), true;
    auto& set = g_bridge->listening[view];
    if (name == "listen" && set.size() >= kMaxListenedEvents && !set.contains(*event))
      return call.responder.reject(kTooManyEventsText), true;
    if (name == "listen") set.insert(*event);
    else set.erase(*event);
    call.responder.resolve(nullptr);
    return true;
  }
  if (name == "emit" || name == "emit_to") {
    // A page's event reaches only its own listeners: never the host's, never another window.
    std::string target = call.window_label;
    if (name == "emit_to") {
      auto t = text_arg(call, name, "target");
      if (!t) return call.responder.reject(t.error()), true;
      target = *t;
    }
    auto event = text_arg(call, name, "event");
    if (!event) return call.responder.reject(event.error()), true;
    if (event->size() > kMaxEventName) return call.responder.reject(kEventNameTooLongText), true;
    // The payload is read where it lies: a copy of a large one would hold the main thread.
    static const Json kNoPayload = nullptr;
    const Json* payload = find_key(call.payload.json, "payload");
    if (target == call.window_label && call.window)
      deliver_event(*call.window, *event, payload ? *payload : kNoPayload);
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

bool handle_window_command(std::string_view name, IpcCall& call) {
  if (name != "start_dragging") return false;
  if (!call.window) return call.responder.reject("current webview is not a WebviewWindow"), true;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return call.responder.reject("no pointer to drag with"), true;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(call.window->gtk_window(), 1, x, y, GDK_CURRENT_TIME);
  call.responder.resolve(nullptr);
  return true;
}

// Runs a checked call whose payload is read: the framework's own commands here, the host's through
// its handler. Main thread only.
void dispatch(IpcCall& call, WebKitWebView* view) {
  // The window is looked up again: a body read on the blocking pool may outlive its window.
  call.window = g_bridge->app->window_of_view(view);
  std::string_view group, name;
  bool handled = false;
  try {
    if (split_plugin(call.command, group, name)) {
      if (group == "event") handled = handle_event_command(name, call, view);
      else if (group == "window") handled = handle_window_command(name, call);
      else if (group == "http") handled = handle_http_command(name, call);
    } else {
      name = call.command;
      handled = g_bridge->handler && g_bridge->handler(call);
    }
  } catch (const std::exception& e) {
    log_error(platform_log_target("ipc"), "command " + call.command + " failed: " + e.what());
    call.responder.reject(std::string(e.what()));
    return;
  }
  if (!handled) call.responder.reject("Command " + std::string(name) + " not found");
}

// JSON bodies of a few kilobytes and a few hundred members are parsed at once; others are read and
// parsed on the blocking pool, so that no body, however large, deep or wide, holds the main loop.
void take_json_call(IpcCall call, WebKitWebView* view, std::shared_ptr<GInputStream> body) {
  constexpr std::size_t kInline = 64u << 10;
  constexpr std::size_t kInlineMembers = 500;
  std::string text;
  const ReadEnd end = read_into(body.get(), text, kInline);
  if (end == ReadEnd::Failed) return call.responder.reject("the call's body could not be read");
  if (end == ReadEnd::Complete && json_members_in_all_at_most(text, kInlineMembers)) {
    auto payload = json_payload(std::move(text));
    if (!payload) return call.responder.reject(payload.error());
    call.payload = std::move(*payload);
    return dispatch(call, view);
  }
  auto pending = std::make_shared<IpcCall>(std::move(call));
  auto view_ref = main_thread_shared(WEBKIT_WEB_VIEW(g_object_ref(view)));
  spawn_blocking<std::expected<Payload, std::string>>(
      [body, text = std::move(text)]() mutable -> std::expected<Payload, std::string> {
        const ReadEnd rest = read_into(body.get(), text, kMaxJsonBody);
        if (rest == ReadEnd::Over) return std::unexpected(std::string(kJsonTooLargeText));
        if (rest == ReadEnd::Failed) return std::unexpected(std::string("the call's body could not be read"));
        return json_payload(std::move(text));
      },
      [pending, view_ref](JobOutcome<std::expected<Payload, std::string>> outcome) mutable {
        if (!outcome) return pending->responder.reject(outcome.error().text());
        if (!*outcome) return pending->responder.reject(outcome->error());
        pending->payload = std::move(**outcome);
        post_to_main([pending, view_ref] {
          dispatch(*pending, view_ref.get());
          // Freeing millions of values takes as long as making them: not on the main thread either.
          spawn_task([payload = std::make_shared<Payload>(std::move(pending->payload))] {});
        });
      });
}

// Reads one request's piece of a raw body on the blocking pool and queues it for the command; waits
// there while the command has no room. `answer`, when given, hears whether the piece was taken.
void feed_piece(std::shared_ptr<ByteStream> stream, std::shared_ptr<GInputStream> body, bool last,
                std::optional<Responder> answer) {
  // The page sends the second piece without waiting for the first, so two reads may run at once.
  const std::uint64_t turn = stream->take_turn();
  spawn_blocking<std::expected<void, std::string>>(
      [stream, body, last, turn]() -> std::expected<void, std::string> {
        // A piece stays in WebKit's hands until the command has room for it.
        if (auto ready = stream->wait_for_room(); !ready) return ready;
        std::string piece;
        const ReadEnd end = read_into(body.get(), piece, kMaxPiece);
        std::string why;
        if (end == ReadEnd::Over) why = "A piece of a raw body is larger than 16 MB.";
        if (end == ReadEnd::Failed) why = "the call's body could not be read";
        if (!why.empty()) {
          stream->fail(why);
          return std::unexpected(why);
        }
        auto pushed = stream->push(std::move(piece), turn);
        if (!pushed) return pushed;
        if (last && !stream->finished()) {
          stream->fail("The body is shorter than announced.");
          return std::unexpected(std::string("The body is shorter than announced."));
        }
        return {};
      },
      [answer](JobOutcome<std::expected<void, std::string>> outcome) mutable {
        if (!answer) return;
        if (!outcome) return answer->reject(outcome.error().text());
        if (!*outcome) return answer->reject(outcome->error());
        answer->resolve(nullptr);
      });
}

void take_raw_call(IpcCall call, WebKitWebView* view, std::shared_ptr<GInputStream> body) {
  const auto length = parse_length(call.header(kLengthHeader));
  if (!length) return call.responder.reject("A raw body needs its length.");
  if (const std::string ticket = call.header(kGivenHeader); !ticket.empty()) {
    auto socket = g_bridge->given.take(view, ticket, *length);
    if (!socket) return call.responder.reject(socket.error());
    ++ipc_stats().given_taken;
    call.payload.is_bytes = true;
    call.payload.bytes = socket_reader(std::move(*socket), *length);
    return dispatch(call, view);
  }
  auto stream = std::make_shared<ByteStream>(*length);
  const std::string id = call.header(kStreamHeader);
  if (!id.empty()) {
    auto& streams = g_bridge->streams;
    std::erase_if(streams, [](const auto& entry) { return entry.second.expired(); });
    if (!streams.emplace(std::make_pair(view, id), stream).second)
      return call.responder.reject("That stream is already open.");
  }
  call.payload.is_bytes = true;
  call.payload.bytes = std::make_shared<ByteReader>(stream);
  feed_piece(stream, std::move(body), /*last=*/id.empty(), std::nullopt);
  dispatch(call, view);
}

void take_piece(WebKitURISchemeRequest* request, WebKitWebView* view, const Headers& headers,
                std::shared_ptr<GInputStream> body) {
  Responder responder(request);
  auto found = g_bridge->streams.find({view, find_header(headers, kStreamHeader)});
  std::shared_ptr<ByteStream> stream = found == g_bridge->streams.end() ? nullptr : found->second.lock();
  if (!stream || stream->finished()) return responder.reject("That body is no longer read.");
  feed_piece(std::move(stream), std::move(body), false, std::move(responder));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  Bridge& bridge = *g_bridge;
  Headers headers = read_headers(request);
  if (find_header(headers, kTokenHeader) != bridge.token) {
    ++ipc_stats().refused_token;
    return refuse(request, "no invocation token");
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (find_header(headers, "origin") != kAppOrigin || !is_app_page(view)) {
    ++ipc_stats().refused_origin;
    return refuse(request, "not the embedded origin");
  }
  auto body = main_thread_shared(webkit_uri_scheme_request_get_http_body(request));

  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path == kPiecePath) return take_piece(request, view, headers, std::move(body));

  IpcCall call;
  call.command = percent_decode_lossy(path);
  call.headers = std::move(headers);
  call.app = bridge.app;
  if (WebWindow* window = bridge.app->window_of_view(view)) call.window_label = window->label();
  call.responder = Responder(request);
  if (!bridge.extension_dir.empty() && call.header(kParcelHeader) == "1") call.responder.accept_parcels(view);

  auto granted = bridge.authority->check(call.command, call.window_label, /*local=*/true);
  if (!granted) return call.responder.reject(granted.error());
  call.scopes = std::move(*granted);

  if (call.header("content-type").starts_with("application/octet-stream"))
    take_raw_call(std::move(call), view, std::move(body));
  else take_json_call(std::move(call), view, std::move(body));
}

// Answers a message of the bridge's web-process part with why it is refused.
gboolean refuse_message(WebKitUserMessage* message, const std::string& why) {
  webkit_user_message_send_reply(message, webkit_user_message_new("bridge-refused", g_variant_new("(s)", why.c_str())));
  return TRUE;
}

// Why a message of the bridge's web-process part is not taken: it must carry the token and come
// from a page of the embedded origin. nullptr when it may be.
const char* sender_refusal(WebKitWebView* view, std::string_view token) {
  if (token != g_bridge->token) {
    ++ipc_stats().refused_token;
    return "no invocation token";
  }
  if (!is_app_page(view)) {
    ++ipc_stats().refused_origin;
    return "not the embedded origin";
  }
  return nullptr;
}

// The bridge's web-process part hands over a raw body: the socket it writes the bytes into waits,
// under a ticket, for the call that names it.
gboolean take_given_body(WebKitWebView* view, WebKitUserMessage* message) {
  auto refuse_give = [message](const std::string& why) { return refuse_message(message, why); };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(st)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return refuse_give("not a body");
  const char* token = nullptr;
  guint64 length = 0;
  g_variant_get(parameters, "(&st)", &token, &length);
  if (const char* why = sender_refusal(view, token)) return refuse_give(why);
  UniqueFd socket(g_unix_fd_list_get(fds, 0, nullptr));
  if (socket.get() < 0) return refuse_give("The body could not be handed over.");
  auto ticket = g_bridge->given.add(view, std::move(socket), length);
  if (!ticket) return refuse_give(ticket.error());
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new("bridge-ticket", g_variant_new("(s)", ticket->c_str())));
  return TRUE;
}

// The bridge's web-process part asks for a parcel: besides the sender, the web view of the call that
// made it must match, and a parcel is handed over once.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  const std::string_view name = webkit_user_message_get_name(message);
  if (name == "bridge-give") return take_given_body(view, message);
  if (name != "bridge-take") return FALSE;
  auto refuse_take = [message](const char* why) { return refuse_message(message, why); };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return refuse_take("not a request");
  const char *token = nullptr, *ticket = nullptr;
  g_variant_get(parameters, "(&s&s)", &token, &ticket);
  if (const char* why = sender_refusal(view, token)) return refuse_take(why);
  auto found = g_bridge->parcels.find(std::string_view(ticket));
  if (found == g_bridge->parcels.end() || found->second.view != view)
    return refuse_take("That answer is not waiting here.");
  Parcel parcel = std::move(found->second.parcel);
  g_bridge->parcels.erase(found);
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  if (g_unix_fd_list_append(fds.get(), parcel.fd(), nullptr) < 0)
    return refuse_take("The answer could not be handed over.");
  ++ipc_stats().parcels_taken;
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(
                                              "bridge-bytes", g_variant_new("(t)", guint64(parcel.size())), fds.get()));
  return TRUE;
}

void end_parcels_of(WebKitWebView* view) {
  std::erase_if(g_bridge->parcels, [view](const auto& entry) { return entry.second.view == view; });
}

// A page that goes away takes its unfinished bodies with it.
void end_streams_of(WebKitWebView* view) {
  auto& streams = g_bridge->streams;
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->first.first != view) {
      ++it;
      continue;
    }
    if (auto stream = it->second.lock()) stream->fail("The page went away.");
    it = streams.erase(it);
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED || !g_bridge) return;
  g_bridge->listening.erase(view);
  end_streams_of(view);
  end_parcels_of(view);
  g_bridge->given.end_of(view);
  if (WebWindow* window = g_bridge->app->window_of_view(view)) end_fetches_of(window->label());
}

void on_view_destroyed(GtkWidget* widget, gpointer) {
  if (!g_bridge) return;
  g_bridge->listening.erase(WEBKIT_WEB_VIEW(widget));
  end_streams_of(WEBKIT_WEB_VIEW(widget));
  end_parcels_of(WEBKIT_WEB_VIEW(widget));
  g_bridge->given.end_of(WEBKIT_WEB_VIEW(widget));
  if (WebWindow* window = g_bridge->app->window_of_view(WEBKIT_WEB_VIEW(widget))) end_fetches_of(window->label());
}

}  // namespace

Responder::Responder(WebKitURISchemeRequest* request) : pending_(std::make_shared<Pending>()) {
  pending_->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
}

bool Responder::answered() const { return pending_ && pending_->answered; }

void Responder::finish(int status, std::string body, const char* content_type) {
  if (!pending_ || pending_->answered.exchange(true)) return;
  auto pending = pending_;
  if (on_main_thread()) {
    finish_now(pending->request.get(), status, std::move(body), content_type);
  } else {
    post_to_main([pending, status, body = std::move(body), content_type]() mutable {
      finish_now(pending->request.get(), status, std::move(body), content_type);
    });
  }
}

void Responder::resolve(const Json& value) {
  finish(200, value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void Responder::hold_until_taken(std::shared_ptr<void> guard) {
  if (pending_) pending_->guard = std::move(guard);
}

void Responder::accept_parcels(WebKitWebView* view) {
  if (!pending_) return;
  pending_->parcels = true;
  g_weak_ref_set(&pending_->view, view);
}

// Main thread: the parcel waits for the calling page to take it, and the call is answered with its ticket.
static void hand_over(Responder::Pending& pending, Parcel parcel) {
  GObjectPtr<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(&pending.view)));
  if (!view) return finish_now(pending.request.get(), 400, "\"The page went away.\"", "application/json");
  // A page that never takes its answers cannot make the host hold shared memory without end, nor can
  // pages in many windows together.
  std::size_t count = 0;
  std::uint64_t held = 0, held_in_host = 0;
  for (const auto& [_, waiting] : g_bridge->parcels) {
    held_in_host += waiting.parcel.size();
    if (waiting.view == view.get()) ++count, held += waiting.parcel.size();
  }
  const char* refusal = nullptr;
  if (count >= kMaxWaitingParcels || held + parcel.size() > kMaxWaitingParcelBytes) refusal = kParcelsWaitingText;
  else if (g_bridge->parcels.size() >= kMaxWaitingParcelsInHost ||
           held_in_host + parcel.size() > kMaxWaitingParcelBytesInHost)
    refusal = kParcelsWaitingInHostText;
  if (refusal) {
    ++ipc_stats().parcels_refused;
    return finish_now(pending.request.get(), 400, Json(refusal).dump(), "application/json");
  }
  const std::string ticket = random_hex(16);
  LoopSource expiry = add_timeout(parcel_life(), [ticket] {
    const std::string key = ticket;  // the entry owns this closure
    if (g_bridge->parcels.erase(key)) ++ipc_stats().parcels_expired;
    return false;
  });
  g_bridge->parcels.insert_or_assign(
      ticket, Bridge::Waiting{view.get(), std::move(parcel), std::move(pending.guard), std::move(expiry)});
  finish_now(pending.request.get(), 200, ticket, kParcelType);
}

void Responder::resolve_parcel(Parcel parcel) {
  if (!pending_ || !pending_->parcels || parcel.size() < kParcelMin) {
    auto bytes = parcel_bytes(parcel);
    if (!bytes) return reject(bytes.error());
    return finish(200, std::move(*bytes), "application/octet-stream");
  }
  if (pending_->answered.exchange(true)) return;
  post_to_main([pending = pending_, parcel = std::make_shared<Parcel>(std::move(parcel))] {
    hand_over(*pending, std::move(*parcel));
  });
}

// A large answer is copied into a parcel off the main thread; the call is then answered with the
// parcel's ticket, or with the bytes themselves when no parcel could be made.
void Responder::resolve_bytes(std::string bytes) {
  if (!pending_ || !pending_->parcels || bytes.size() < kParcelMin)
    return finish(200, std::move(bytes), "application/octet-stream");
  if (pending_->answered.exchange(true)) return;
  auto pack = [pending = pending_, bytes = std::make_shared<std::string>(std::move(bytes))] {
    auto parcel = std::make_shared<std::expected<Parcel, std::string>>(make_parcel(*bytes));
    if (*parcel) bytes->clear(), bytes->shrink_to_fit();
    post_to_main([pending, bytes, parcel] {
      if (!*parcel) {
        log_warn(platform_log_target("ipc"), "a large answer goes in pieces: " + parcel->error());
        return finish_now(pending->request.get(), 200, std::move(*bytes), "application/octet-stream");
      }
      hand_over(*pending, std::move(**parcel));
    });
  };
  if (on_main_thread()) spawn_blocking<bool>([pack] { return pack(), true; }, [](JobOutcome<bool>) {});
  else pack();
}

void Responder::reject_value(const Json& value) {
  finish(400, value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

std::string IpcCall::header(std::string_view name) const { return find_header(headers, name); }

const std::string& invocation_token() {
  static const std::string none;
  return g_bridge ? g_bridge->token : none;
}

IpcStats& ipc_stats() {
  static IpcStats stats;
  return stats;
}

void serve_parcels(WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

std::size_t parcels_waiting() { return g_bridge ? g_bridge->parcels.size() : 0; }

bool page_listens(WebKitWebView* view, std::string_view event) {
  if (!g_bridge) return false;
  auto it = g_bridge->listening.find(view);
  return it != g_bridge->listening.end() && it->second.find(event) != it->second.end();
}

void install_ipc(App& app, std::shared_ptr<Authority> authority, CommandHandler handler) {
  if (g_bridge) return;
  g_bridge = new Bridge();  // lives until the process ends
  g_bridge->app = &app;
  g_bridge->authority = authority;
  g_bridge->handler = std::move(handler);
  g_bridge->token = random_hex(32);
  app.manage(authority);
  g_bridge->extension_dir = bridge_extension_dir();
  if (g_bridge->extension_dir.empty())
    log_warn(platform_log_target("ipc"), "the bridge's web-process part is not installed; large answers go in pieces");

  const std::string source = bridge_script(g_bridge->token);
  const gchar* allow[] = {"app://localhost/*", nullptr};
  g_bridge->script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);

  WebKitWebContext* context = app.web_context();
  const std::string scheme(kIpcScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_ipc_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (!g_bridge->extension_dir.empty()) {
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* web, gpointer) {
                       webkit_web_context_set_web_extensions_directory(web, g_bridge->extension_dir.c_str());
                       const std::string origin(kAppOrigin);
                       webkit_web_context_set_web_extensions_initialization_user_data(
                           web, g_variant_new_string(origin.c_str()));
                     }),
                     nullptr);
  }

  app.on_view_created([](App&, WebWindow& window) {
    WebKitWebView* view = window.web_view();
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), g_bridge->script);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
    serve_parcels(view);
  });
}

}  // namespace quvo::platform
