// A page of our own that tries to get out: frames of other hosts, leaving the embedded origin, and
// reaching the invocation token through the built-ins the bridge uses.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/app/embedded_files.h"
#include "platform/app/webview.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/runtime.h"
#include "platform/bridge/ipc.h"
#include "support/channel_fixture.h"
#include "unit/http_server.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::call_json;
using test::err;
using test::invoke;
using test::ok;
using test::open_window;
using test::run_until;

// The smallest worker pool, set before any task runs: what holds a worker shows at once.
const bool kSmallestPool = (platform::set_worker_count(platform::kMinWorkers), true);

std::filesystem::path scratch() {
  const char* root = std::getenv("QUVO_TEST_ROOT");
  auto dir = std::filesystem::path(root ? root : "/tmp") / "page-guard";
  std::filesystem::create_directories(dir);
  return dir;
}

// An HTTP proxy on 127.0.0.1 that answers every CONNECT itself over TLS with one certificate, so
// that pages can reach named HTTPS hosts without leaving the machine. It notes each host asked for,
// and serves a page that tells its parent whether it sees the bridge or its way to large answers.
class TlsProxy {
 public:
  explicit TlsProxy(const std::vector<std::string>& names) {
    const auto dir = scratch();
    const auto cert = dir / "cert.pem", key = dir / "key.pem";
    std::string san = "subjectAltName=";
    for (const auto& n : names) san += (san.back() == '=' ? "DNS:" : ",DNS:") + n;
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + names.front() +
                                " -addext " + san + " -keyout " + key.string() + " -out " + cert.string() +
                                " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    GError* error = nullptr;
    certificate_.reset(g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error));
    EXPECT_TRUE(certificate_) << (error ? error->message : "");
    if (error) g_error_free(error);
    server_ = std::make_unique<TestServer>([this](TestServer&, int fd) { serve(fd); });
  }
  GTlsCertificate* certificate() const { return certificate_.get(); }
  std::string address() const { return server_->origin(); }
  std::set<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  void serve(int fd) {
    const std::string head = server_->request();
    const auto host_end = head.find(':', 8);
    if (!head.starts_with("CONNECT ") || host_end == std::string::npos) return;
    const std::string host = head.substr(8, host_end - 8);
    {
      std::lock_guard lock(mutex_);
      hosts_.insert(host);
    }
    if (host.starts_with("down.")) return;  // a host that cannot be reached
    TestServer::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // The connection goes on over TLS on a descriptor of its own, which GIO then owns.
    platform::GObjectPtr<GSocket> socket(g_socket_new_from_fd(::dup(fd), nullptr));
    if (!socket) return;
    platform::GObjectPtr<GSocketConnection> plain(g_socket_connection_factory_create_connection(socket.get()));
    platform::GObjectPtr<GIOStream> tls(
        g_tls_server_connection_new(G_IO_STREAM(plain.get()), certificate_.get(), nullptr));
    if (!tls || !g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, nullptr)) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const gssize n = g_input_stream_read(g_io_stream_get_input_stream(tls.get()), buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string path =
        request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    std::string type = "text/html", extra, body;
    if (path == "/report.txt") {
      // What WebKit would save into the user's folders unasked.
      type = "text/plain", extra = "Content-Disposition: attachment; filename=\"report.txt\"\r\n", body = "hostile";
    } else if (path == "/plain.txt") {
      type = "text/plain", body = "hostile";
    } else if (path == "/save.html") {
      body =
          "<!doctype html><a download=\"report.txt\" href=\"/plain.txt\">x</a><script>"
          "document.querySelector('a').click();</script>";
    } else if (path == "/move.html") {
      body =
          "<!doctype html><script>top.location.href = 'app://localhost/index.html?moved=1';"
          "parent.postMessage('moved', '*');</script>";
    } else {
      body =
          "<!doctype html><script>parent.postMessage({host: location.host, bridge: typeof window.__quvoBridge, "
          "take: typeof window.__quvoTake}, '*');</script>";
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra +
                               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                               body;
    g_output_stream_write_all(g_io_stream_get_output_stream(tls.get()), answer.data(), answer.size(), nullptr, nullptr,
                              nullptr);
    g_io_stream_close(tls.get(), nullptr, nullptr);
  }

  platform::GObjectPtr<GTlsCertificate> certificate_;
  std::unique_ptr<TestServer> server_;
  std::mutex mutex_;
  std::set<std::string> hosts_;
};

// Sends the pages' HTTPS through `proxy`, trusting its certificate for `hosts` only.
void route_through(const TlsProxy& proxy, std::initializer_list<const char*> hosts) {
  WebKitWebContext* context = test::channel_app().web_context();
  for (const char* host : hosts) webkit_web_context_allow_tls_certificate_for_host(context, proxy.certificate(), host);
  const char* direct[] = {"localhost", "127.0.0.1", nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.address().c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

// Frames follow the policy's frame-src and never get the bridge; the top frame stays in the
// embedded origin, about:blank included.
TEST(PageGuard, FramesFollowThePolicyAndTheTopFrameStaysInTheApp) {
  test::channel_state();
  TlsProxy proxy({"js.stripe.com", "evil.example"});
  route_through(proxy, {"js.stripe.com", "evil.example"});

  auto* main = open_window("main");
  const std::string frames =
      "const got = []; window.addEventListener('message', e => got.push(e.data));"
      "for (const src of ['https://js.stripe.com/pay.html', 'https://evil.example/pay.html']) {"
      "  const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }"
      "for (let i = 0; i < 100 && got.length === 0; i++) await new Promise(r => setTimeout(r, 50));"
      "await new Promise(r => setTimeout(r, 500)); return got;";
  const Json stripe = {{"host", "js.stripe.com"}, {"bridge", "undefined"}, {"take", "undefined"}};
  EXPECT_EQ(call_json(*main, frames), ok(Json::array({stripe})));
  EXPECT_EQ(proxy.hosts(), std::set<std::string>{"js.stripe.com"});

  const std::string home = webkit_web_view_get_uri(main->web_view());
  for (const char* away : {"about:blank", "about:srcdoc", "https://js.stripe.com/pay.html", "https://evil.example/",
                           "data:text/html,<p>x</p>"}) {
    (void)test::eval_js(*main, "location.href = " + Json(away).dump() + "; 1");
    test::pump(1500ms);
    EXPECT_EQ(webkit_web_view_get_uri(main->web_view()), home) << away;
    EXPECT_EQ(invoke(*main, "node_control", {{"action", "start"}}), ok(nullptr)) << away;
  }
}

// The files of a folder with their contents.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A frame of an allowed host that answers with an attachment, or clicks a download link, saves
// nothing: no file appears in the user's folders and none there is replaced.
TEST(PageGuard, DownloadsAreRefusedAndNoFolderChanges) {
  test::channel_state();
  TlsProxy proxy({"js.stripe.com"});
  route_through(proxy, {"js.stripe.com"});
  const std::filesystem::path home = std::getenv("HOME");
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path downloads = special ? special : (home / "Downloads").c_str();
  std::filesystem::create_directories(downloads);
  for (const auto& dir : {home, downloads}) std::ofstream(dir / "report.txt") << "mine";
  const auto home_before = files_in(home), downloads_before = files_in(downloads);

  auto* main = open_window("main");
  const auto refused = platform::page_guard_stats().downloads.load();
  const std::string frames =
      "for (const src of ['https://js.stripe.com/report.txt', 'https://js.stripe.com/save.html']) {"
      "  const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); } return 1;";
  EXPECT_EQ(call_json(*main, frames), ok(1));
  EXPECT_TRUE(run_until([&] { return platform::page_guard_stats().downloads.load() >= refused + 2; }, 30s));
  EXPECT_EQ(files_in(home), home_before);
  EXPECT_EQ(files_in(downloads), downloads_before);
}

// The top frame stays on the app: a frame of an allowed host cannot move it without a gesture, and
// a top-level load that fails outside the app leaves the app (and its bridge) in place.
TEST(PageGuard, TheAppStaysWhenAFrameMovesItOrALoadFails) {
  test::channel_state();
  TlsProxy proxy({"js.stripe.com"});
  route_through(proxy, {"js.stripe.com"});
  auto* main = open_window("main");
  const std::string home = webkit_web_view_get_uri(main->web_view());
  auto app_is_back = [&] {
    return !webkit_web_view_is_loading(main->web_view()) && webkit_web_view_get_uri(main->web_view()) == home;
  };

  const auto moves = platform::page_guard_stats().top_moves.load();
  const std::string mover =
      "const f = document.createElement('iframe'); f.src = 'https://js.stripe.com/move.html';"
      "document.body.appendChild(f); return 1;";
  EXPECT_EQ(call_json(*main, mover), ok(1));
  EXPECT_TRUE(run_until([&] { return platform::page_guard_stats().top_moves.load() > moves; }, 30s));
  EXPECT_TRUE(run_until(app_is_back));
  EXPECT_EQ(invoke(*main, "node_control", {{"action", "start"}}), ok(nullptr));

  for (const char* away : {"https://down.stripe.com/", "https://bad.stripe.com/"}) {
    const auto kept = platform::page_guard_stats().failed_loads.load();
    (void)test::eval_js(*main, "location.href = " + Json(away).dump() + "; 1");
    EXPECT_TRUE(run_until([&] { return platform::page_guard_stats().failed_loads.load() > kept; }, 30s)) << away;
    EXPECT_TRUE(run_until(app_is_back)) << away;
    EXPECT_EQ(invoke(*main, "node_control", {{"action", "start"}}), ok(nullptr)) << away;
  }
}

// The page hooks each built-in the bridge could use to build its requests, makes calls of every kind
// through the bridge, and gathers what its hooks saw: the token is never among it, and a call sent
// with anything the hooks saw is refused.
TEST(PageGuard, NoHookOfThePageSeesTheToken) {
  test::channel_state();
  auto* page = open_window("win-4");
  TestServer server([](TestServer&, int fd) { TestServer::respond(fd, 200, "{}"); });
  const std::string steal =
      "window.__stolen = []; const save = JSON.stringify, push = Array.prototype.push;"
      "const steal = (v) => { try { push.call(window.__stolen, typeof v === 'string' ? v : save(v)); } catch (_) {} };";
  struct Hook {
    const char* what;
    std::string script;
  } hooks[] = {
      {"a setter on Object.prototype",
       "Object.defineProperty(Object.prototype, 'x-quvo-token', {set(v) { steal(v); }, configurable: true});"},
      {"getters on Object.prototype for every fetch option",
       "for (const k of ['body', 'cache', 'credentials', 'duplex', 'headers', 'integrity', 'keepalive', 'method', "
       "'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window']) "
       "Object.defineProperty(Object.prototype, k, {get() { steal(this); return undefined; }, configurable: true});"},
      {"a replaced fetch",
       "const f = window.fetch; window.fetch = function (u, i) { steal(i); steal(i && i.headers); "
       "return f.call(window, u, i); };"},
      {"a replaced Headers and Request",
       "const H = Headers, R = Request; window.Headers = class extends H { constructor(i) { steal(i); super(i); } };"
       "window.Request = class extends R { constructor(u, i) { steal(i); super(u, i); } };"
       "for (const m of ['append', 'set', 'get', 'has', 'forEach']) { const o = H.prototype[m];"
       "  H.prototype[m] = function (...a) { steal(a); return o.apply(this, a); }; }"},
      {"array iteration and Object's reflection",
       "const it = Array.prototype[Symbol.iterator]; Array.prototype[Symbol.iterator] = function () { steal(this); "
       "return it.call(this); }; for (const m of ['keys', 'entries', 'values', 'assign']) { const o = Object[m];"
       "  Object[m] = function (...a) { steal(a); return o.apply(Object, a); }; }"},
      {"JSON, Reflect and Function",
       "JSON.stringify = function (v, ...r) { steal(v); return save(v, ...r); };"
       "const ap = Reflect.apply; Reflect.apply = function (f, t, a) { steal(a); return ap(f, t, a); };"
       "const fa = Function.prototype.apply; Function.prototype.apply = function (t, a) { steal(a); "
       "return fa.call(this, t, a); }; const bi = Function.prototype.bind;"
       "Function.prototype.bind = function (...a) { steal(a); return bi.apply(this, a); };"},
      {"promises and strings",
       "const th = Promise.prototype.then; Promise.prototype.then = function (a, b) { steal(this); "
       "return th.call(this, a, b); }; for (const m of ['toLowerCase', 'concat', 'slice', 'startsWith']) {"
       "  const o = String.prototype[m]; String.prototype[m] = function (...a) { steal(String(this)); "
       "  return o.apply(this, a); }; }"},
  };
  const std::string calls =
      "const b = window.__quvoBridge; const got = [];"
      "got.push(await b.invoke('app_info', {}).then(() => 'ok', e => 'failed: ' + e));"
      "got.push(await b.invoke('chat_windows', new Uint8Array((1 << 20) + 10)).then(() => 'ok', e => 'failed: ' + e));"
      "got.push(await b.listen('x', () => {}).then(() => 'ok', e => 'failed: ' + e));"
      "got.push(await b.emit('x', {a: [1]}).then(() => 'ok', e => 'failed: ' + e));"
      "got.push(await b.fetch('" +
      server.origin() +
      "/', {method: 'POST', body: 'b', headers: {'x-a': '1'}})"
      "  .then(r => r.text()).then(() => 'ok', e => 'failed: ' + e));"
      "return got;";
  const std::string token = platform::invocation_token();
  for (const auto& hook : hooks) {
    webkit_web_view_reload(page->web_view());
    ASSERT_TRUE(test::wait_loaded(*page));
    const Json answers = call_json(*page, steal + hook.script + calls);
    EXPECT_EQ(answers, ok(Json::array({"ok", "failed: command chat_windows takes no bytes payload", "ok", "ok", "ok"})))
        << hook.what;
    const std::string stolen = test::eval_js(*page, "JSON.stringify(window.__stolen)").value_or("");
    EXPECT_EQ(stolen.find(token), std::string::npos) << hook.what;
    // Whatever looks like a token is tried, with the real origin: every such call is refused.
    std::set<std::string> candidates{""};
    const std::regex hex("[0-9a-f]{64}");
    for (auto m = std::sregex_iterator(stolen.begin(), stolen.end(), hex); m != std::sregex_iterator(); ++m)
      candidates.insert(m->str());
    const auto refused = platform::ipc_stats().refused_token.load();
    for (const auto& candidate : candidates) {
      const std::string forged =
          "try { await fetch('ipc://localhost/node_control', {method: 'POST', body: "
          "'{\"action\":\"stop\"}', headers: {'x-quvo-token': " +
          Json(candidate).dump() + "}}); } catch (_) {} return 1;";
      call_json(*page, forged);
    }
    EXPECT_EQ(platform::ipc_stats().refused_token.load() - refused, candidates.size()) << hook.what;
  }
}

// Discoveries against a server that never answers wait on the blocking pool, not on the workers that
// also serve the embedded files: a file asked for after them arrives first.
TEST(PageGuard, HungDiscoveriesDoNotHoldTheWorkersThatServeFiles) {
  ASSERT_TRUE(kSmallestPool);
  test::channel_state();
  auto* page = open_window("win-7");
  TestServer silent([](TestServer& server, int) { server.hang(); });
  const std::string race =
      "const b = window.__quvoBridge; const discoveries = [];"
      "for (let i = 0; i < " +
      std::to_string(2 * platform::kMinWorkers) +
      "; i++)"
      "  discoveries.push(b.invoke('server_discover', {server: '" +
      silent.origin() +
      "'}).then(() => 'discovery', "
      "() => 'discovery'));"
      "await new Promise(r => setTimeout(r, 300));"
      "const file = fetch('/assets/site.css?' + Math.random(), {cache: 'no-store'}).then(r => r.ok ? 'file' : 'no "
      "file');"
      "return await Promise.race([file, ...discoveries]);";
  EXPECT_EQ(call_json(*page, race), ok("file"));
}

}  // namespace
}  // namespace quvo
