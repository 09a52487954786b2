// Round trip of a trivial command through the real bridge in a real web view, called directly and
// through the web client's own call wrapper, against a bare echo over the same transport (a
// custom-scheme POST answered at once) and a bare WebKit script-message echo, all on the same page
// in the same run. Timed on the host: the interval between successive
// arrivals of a page that issues the next call as soon as the previous one resolved (page timers
// are clamped to 1 ms, so the page cannot time itself). Also the longest pause of the main loop while
// the page sends one large call of millions of values, against one of the same size holding one
// string. Run under a display: bench/run does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/commands.h"
#include "core/state.h"
#include "platform/app/app.h"
#include "platform/app/embedded_files.h"
#include "platform/base/main_loop.h"
#include "platform/bridge/ipc.h"
#include "summary.h"
#include "support/page_script.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<Clock::time_point> g_arrivals;

using quvo::test::run_until;

quvo::Outcome record_body(quvo::Invocation&) {
  g_arrivals.push_back(Clock::now());
  return quvo::Reply{};
}

void on_echo_scheme(WebKitURISchemeRequest* request, gpointer) {
  g_arrivals.push_back(Clock::now());
  static const char kBody[] = "null";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, 4, nullptr);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, 4);
  webkit_uri_scheme_response_set_status(reply, 200, "OK");
  webkit_uri_scheme_response_set_content_type(reply, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_arrivals.push_back(Clock::now());
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Runs a transport's loop in the page; false, with the page's error printed, when it failed.
bool run_page_loop(WebKitWebView* view, const std::string& body) {
  const auto answer = quvo::test::run_in_page(view, body, 120s);
  if (!answer) std::fprintf(stderr, "page loop failed: %s\n", answer.error().c_str());
  return answer.has_value();
}

struct Figures {
  double median_us = 0, p99_us = 0;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))]};
}

// The longest time, in ms, that the main loop went without a turn while the page sent one event
// whose JSON body the page script `body_js` makes; -1 when the call failed.
double longest_pause_ms(WebKitWebView* view, const std::string& body_js) {
  if (!quvo::test::run_in_page(view, "window.__body = " + body_js + "; return 1;", 120s)) return -1;
  auto last = Clock::now();
  Clock::duration longest{};
  const quvo::platform::LoopSource tick = quvo::platform::add_timeout(1ms, [&] {
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
    return true;
  });
  const auto sent = quvo::test::run_in_page(
      view,
      "const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:event|emit'), {method: 'POST', "
      "body: window.__body, headers: {'content-type': 'application/json', 'x-quvo-token': '" +
          quvo::platform::invocation_token() + "'}}); window.__body = null; return r.status;",
      120s);
  if (!sent || *sent != "200") return -1;
  return std::chrono::duration<double, std::milli>(longest).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(2000, std::atoi(argv[1])) : 3000;
  const int rounds = 6;
  const int per_round = (calls + rounds - 1) / rounds;

  quvo::Context context =
      quvo::generate_context(quvo::platform::WebClientAssets(quvo::generated::web_client_assets())).value();
  quvo::platform::AppConfig config = quvo::app_config(context);
  // The bare echo is a scheme of its own; the page's policy lets it be fetched like the bridge.
  if (auto at = config.csp.find("connect-src 'self' ipc:"); at != std::string::npos)
    config.csp.insert(at + std::string("connect-src 'self' ipc:").size(), " echo:");
  auto& app = quvo::platform::App::build(std::move(config), false);
  quvo::install_command_channel(app, context);
  app.manage(std::make_shared<quvo::AppState>());
  quvo::replace_body_for_tests("computer_request_access", record_body);

  WebKitWebContext* web = app.web_context();
  webkit_web_context_register_uri_scheme(web, "echo", on_echo_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "echo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "echo");

  quvo::platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  auto* window = app.create_window(options).value();
  WebKitWebView* view = window->web_view();
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::echo", G_CALLBACK(on_script_message), nullptr);
  run_until([&] { return !webkit_web_view_is_loading(view); }, 30s);

  const std::string n = std::to_string(per_round);
  struct Transport {
    const char* name;
    std::string loop;
    std::vector<double> intervals;
    bool failed = false;
  } transports[] = {
      {"bridge (invoke)", "const b = window.__quvoBridge; for (let i = 0; i < " + n +
                              "; i++) await b.invoke('computer_request_access', {}); return 1;"},
      {"web client call (host/calls.js)",
       "const {hostCall} = await import('/assets/host/calls.js'); const {pageBridge} = await "
       "import('/assets/host/bridge.js');"
       " const b = pageBridge(); for (let i = 0; i < " +
           n + "; i++) await hostCall(b, 'computer_request_access', {}); return 1;"},
      {"bare custom-scheme echo",
       "const h = {'content-type': 'application/json', 'x-quvo-token': '" + std::string(64, '0') +
           "'}; for (let i = 0; i < " + n +
           "; i++) { const r = await fetch('echo://localhost/computer_request_access', {method: 'POST', body: '{}', "
           "headers: h, cache: 'no-store'}); await r.text(); } return 1;"},
      {"bare script-message echo", "const m = window.webkit.messageHandlers.echo; for (let i = 0; i < " + n +
                                       "; i++) await m.postMessage({}); return 1;"},
  };
  // Warm every path, then alternate rounds so that drift hits all of them alike.
  // A transport the page cannot run has no figures and fails the run, instead of reading as zero.
  for (auto& t : transports) {
    g_arrivals.clear();
    t.failed = !run_page_loop(view, t.loop);
  }
  for (int round = 0; round < rounds; ++round) {
    for (auto& t : transports) {
      if (t.failed) continue;
      g_arrivals.clear();
      if (!run_page_loop(view, t.loop)) return 1;
      for (std::size_t i = 1; i < g_arrivals.size(); ++i)
        t.intervals.push_back(std::chrono::duration<double, std::micro>(g_arrivals[i] - g_arrivals[i - 1]).count());
    }
  }
  // Rows: 0 bridge, 1 the web client's own call, 2 bare scheme echo, 3 bare script-message echo.
  Figures f[4];
  for (int i = 0; i < 4; ++i) {
    f[i] = figures(transports[i].intervals);
    if (transports[i].failed) {
      std::printf("%-32s failed\n", transports[i].name);
      continue;
    }
    std::printf("%-32s %6zu calls   median %8.1f us   p99 %8.1f us\n", transports[i].name,
                transports[i].intervals.size(), f[i].median_us, f[i].p99_us);
  }
  std::printf("bridge / custom-scheme echo:  median %.2fx   p99 %.2fx   (goal: within 1.3x)\n",
              f[0].median_us / f[2].median_us, f[0].p99_us / f[2].p99_us);
  if (!transports[1].failed)
    std::printf("client call / custom-scheme echo:  median %.2fx   p99 %.2fx   (goal: within 1.3x)\n",
                f[1].median_us / f[2].median_us, f[1].p99_us / f[2].p99_us);
  std::printf("bridge / script-message echo: median %.2fx   p99 %.2fx\n", f[0].median_us / f[3].median_us,
              f[0].p99_us / f[3].p99_us);
  using quvo::bench::amount;
  quvo::bench::summary("command round trip, median", amount(f[0].median_us, "us"),
                       "bare scheme echo " + amount(f[2].median_us, "us"), f[0].median_us / f[2].median_us, "<= 1.3x");
  quvo::bench::summary("command round trip, p99", amount(f[0].p99_us, "us"),
                       "bare scheme echo " + amount(f[2].p99_us, "us"), f[0].p99_us / f[2].p99_us, "<= 1.3x");
  if (!transports[1].failed)
    quvo::bench::summary("web client command round trip, median", amount(f[1].median_us, "us"),
                         "bare scheme echo " + amount(f[2].median_us, "us"), f[1].median_us / f[2].median_us,
                         "<= 1.3x");

  // 8 million values (32 MB) against one string of the same size; the best of three each.
  double values = 1e9, string = 1e9;
  for (int i = 0; i < 3; ++i) {
    string = std::min(string, longest_pause_ms(view, "'{\"event\":\"x\",\"payload\":\"' + 'a'.repeat(32e6) + '\"}'"));
    values = std::min(
        values, longest_pause_ms(view, "'{\"event\":\"x\",\"payload\":[' + Array(8e6).fill('\"a\"').join() + ']}'"));
  }
  const bool large_failed = values < 0 || string < 0;
  if (large_failed) std::printf("large call failed\n");
  std::printf("longest main-loop pause during a large call: 8M values %.0f ms, one string %.0f ms\n", values, string);
  quvo::bench::summary("main-loop pause, call of 8M values", amount(values, "ms"),
                       "one 32 MB string " + amount(string, "ms"), values / string, "<= 2x");
  std::fflush(stdout);
  _exit(std::ranges::any_of(transports, &Transport::failed) || large_failed ? 1 : 0);
}
