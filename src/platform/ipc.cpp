/*
 * Serves the page bridge on the host side. install_ipc makes a random token for the process,
 * injects the bridge script carrying it into each app page, and registers the ipc scheme, whose
 * requests go to on_ipc_request. A request must carry the token, come from the app origin and come
 * from an app page. The Authority then checks the command for the window before the body is read
 * and decoded. The call goes to the event, window or http handlers for plugin commands, and to the
 * app's handler otherwise. Each answer goes through a Responder, whose WebKit calls are always
 * made on the main thread.
 */
#include "platform/ipc.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/embedded_files.h"
#include "platform/events.h"
#include "platform/http_fetch.h"
#include "platform/json_args.h"
#include "platform/json_dups.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/scheme_response.h"
#include "platform/webview.h"

namespace quvo::platform {

// Shared by every copy of a Responder. It holds a reference on the request from construction, and
// answered turns true on the first finish, so later answers are dropped. The last owner, which may
// be a closure posted to the main thread, releases the reference.
struct Responder::Pending {
  WebKitURISchemeRequest* request = nullptr;
  std::atomic<bool> answered{false};
  ~Pending() {
    if (!request) return;
    // A call left unanswered (the program restarts on success) only releases its request.
    WebKitURISchemeRequest* r = request;
    if (on_main_thread()) g_object_unref(r);
    else post_to_main([r] { g_object_unref(r); });
  }
};

namespace {

// Process-wide bridge state, made once by install_ipc. token is the value each request must carry,
// and script is the one user script added to every new view.
struct Bridge {
  App* app = nullptr;
  std::shared_ptr<Authority> authority;
  CommandHandler handler;
  std::string token;
  WebKitUserScript* script = nullptr;
  // Events each page listens to, by web view; emptied when the view commits a new page.
  std::unordered_map<WebKitWebView*, std::set<std::string, std::less<>>> listening;
};

Bridge* g_bridge = nullptr;

// Turns 32 bytes from getrandom into 64 lowercase hex digits; for example, byte 0xa7 gives "a7". A
// short read is continued from where it stopped.
std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) continue;
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += hex[b >> 4], out += hex[b & 15];
  return out;
}

// Answers with the given status, body and type, plus CORS headers that let only the app origin
// read the answer. Responder::finish calls it only on the main thread.
void finish_now(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type) {
  // Only the embedded origin may read an answer.
  HeaderList headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}, {"Vary", "Origin"}};
  if (content_type) headers.emplace_back("Content-Type", content_type);
  finish_scheme_request(request, status, headers, std::move(body));
}

// A refusal before any check passed: no CORS header, so the page cannot read it.
void refuse(WebKitURISchemeRequest* request, const char* why) {
  std::fprintf(stderr, "ipc: refused a request to %s: %s\n", webkit_uri_scheme_request_get_uri(request), why);
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(reply, 403, "Forbidden");
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
}

// Header names come out lowercased ("Content-Type" becomes "content-type"), so every lookup
// through find_header or IpcCall::header must use a lowercase name. Values are kept as sent.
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

// Gives the first header with exactly that name, or an empty string when none has it, so a missing
// token header never equals the 64-digit token.
std::string find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

// Reads the whole body in 64 KiB steps. A read error ends the loop like end of stream does,
// keeping the bytes read so far.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// The view's current URI must also have the app origin, so a request whose Origin header names the
// app is still refused from a view showing another page.
bool is_app_page(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && origin_of(uri) == kAppOrigin;
}

// "plugin:<group>|<name>" split in two; false for an own command.
bool split_plugin(std::string_view key, std::string_view& group, std::string_view& name) {
  // 7 is the length of "plugin:". "plugin:http|fetch" gives group "http" and name "fetch";
  // "plugin:foo" has no bar and gives "foo" for both.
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

// A bytes payload, a missing key or a value that as_text refuses each becomes an error text naming
// the command and the key.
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
    // operator[] makes the view's set on first use. A repeated listen is stored once, and an
    // unlisten of an unknown event changes nothing; both resolve with null.
    auto& set = g_bridge->listening[view];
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
    const Json* payload = find_key(call.payload.json, "payload");
    // An event is delivered only when the target is the calling window's own label and the call
    // has a window. Any other target still resolves with null but delivers nothing, and a missing
    // payload is sent as null.
    if (target == call.window_label && call.window)
      deliver_event(*call.window, *event, payload ? *payload : Json(nullptr));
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
  // The drag starts at the pointer's current screen position, as if button 1 went down there.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(call.window->gtk_window(), 1, x, y, GDK_CURRENT_TIME);
  call.responder.resolve(nullptr);
  return true;
}

// The checks run in this order: token, then origin, then the Authority. A refusal by the first two
// answers 403 through refuse; later failures are answered through the Responder.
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

  IpcCall call;
  // The command is the percent-decoded path without its leading slash, so "/plugin%3Ahttp%7Cfetch"
  // gives "plugin:http|fetch".
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  call.command = percent_decode_lossy(path);
  call.headers = std::move(headers);
  call.app = bridge.app;
  call.window = bridge.app->window_of_view(view);
  if (call.window) call.window_label = call.window->label();
  call.responder = Responder(request);

  // The grant check comes before the body is read, so a command the window may not call is
  // rejected without reading its arguments. The granted scopes travel on the call to the handler.
  auto granted = bridge.authority->check(call.command, call.window_label, /*local=*/true);
  if (!granted) return call.responder.reject(granted.error());
  call.scopes = std::move(*granted);

  std::string body = read_body(request);
  const std::string type = call.header("content-type");
  if (type.starts_with("application/octet-stream")) {
    call.payload.is_bytes = true;
    call.payload.bytes = std::move(body);
  } else if (!body.empty()) {
    // Depth is checked on the raw text, before the parser walks it. The raw text is kept in
    // payload.bytes beside the parsed value.
    if (!json_depth_at_most(body, kMaxCallDepth)) return call.responder.reject(kTooDeepText);
    call.payload.json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (call.payload.json.is_discarded()) return call.responder.reject("the call's arguments are not JSON");
    call.payload.bytes = std::move(body);
  } else {
    call.payload.json = Json::object();
  }

  std::string_view group, name;
  bool handled = false;
  try {
    if (split_plugin(call.command, group, name)) {
      if (group == "event") handled = handle_event_command(name, call, view);
      else if (group == "window") handled = handle_window_command(name, call);
      else if (group == "http") handled = handle_http_command(name, call);
    } else {
      name = call.command;
      handled = bridge.handler && bridge.handler(call);
    }
  } catch (const std::exception& e) {
    log_error("quvo_desktop_lib::ipc", "command " + call.command + " failed: " + e.what());
    call.responder.reject(std::string(e.what()));
    return;
  }
  // For a plugin command, name is the part after the bar: "plugin:http|fetch_x" gives "Command
  // fetch_x not found".
  if (!handled) call.responder.reject("Command " + std::string(name) + " not found");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // A committed navigation starts a page whose script has no handlers yet, so the old page's
  // listening set is dropped.
  if (event == WEBKIT_LOAD_COMMITTED && g_bridge) g_bridge->listening.erase(view);
}

void on_view_destroyed(GtkWidget* widget, gpointer) {
  if (g_bridge) g_bridge->listening.erase(WEBKIT_WEB_VIEW(widget));
}

}  // namespace

Responder::Responder(WebKitURISchemeRequest* request) : pending_(std::make_shared<Pending>()) {
  pending_->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
}

bool Responder::answered() const { return pending_ && pending_->answered; }

void Responder::finish(int status, std::string body, const char* content_type) {
  // exchange sets answered and reports whether it was already set, so of two racing answers only
  // the first goes out.
  if (!pending_ || pending_->answered.exchange(true)) return;
  auto pending = pending_;
  if (on_main_thread()) {
    finish_now(pending->request, status, std::move(body), content_type);
  } else {
    // The closure holds the shared Pending, which keeps the request alive until the main thread
    // runs it. content_type is kept only as a pointer, so it must outlive the closure, as string
    // literals do.
    post_to_main([pending, status, body = std::move(body), content_type]() mutable {
      finish_now(pending->request, status, std::move(body), content_type);
    });
  }
}

void Responder::resolve(const Json& value) {
  // error_handler_t::replace writes invalid UTF-8 in strings as U+FFFD instead of letting dump
  // throw.
  finish(200, value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void Responder::resolve_bytes(std::string bytes) { finish(200, std::move(bytes), "application/octet-stream"); }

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

bool page_listens(WebKitWebView* view, std::string_view event) {
  if (!g_bridge) return false;
  auto it = g_bridge->listening.find(view);
  // Returns false for a view with no listening set, for example before its page's first listen or
  // after a commit.
  return it != g_bridge->listening.end() && it->second.find(event) != it->second.end();
}

void install_ipc(App& app, std::shared_ptr<Authority> authority, CommandHandler handler) {
  // Only the first call installs anything. The bridge is never freed, so its token and script stay
  // valid for every later view.
  if (g_bridge) return;
  g_bridge = new Bridge();  // lives until the process ends
  g_bridge->app = &app;
  g_bridge->authority = authority;
  g_bridge->handler = std::move(handler);
  g_bridge->token = random_token();
  app.manage(authority);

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

  app.on_view_created([](App&, WebWindow& window) {
    WebKitWebView* view = window.web_view();
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), g_bridge->script);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
  });
}

}  // namespace quvo::platform
