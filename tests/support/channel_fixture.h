#pragma once
// Shared helpers of the tests that drive the real bridge from real pages: the application with the
// command channel installed, AppState, windows by label, and running scripts in a page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "platform/bridge/ipc.h"
#include "support/gui_fixture.h"

namespace quvo::test {

// The fixture's application with the command channel installed before any window exists.
inline platform::App& channel_app() {
  static platform::App* built = [] {
    platform::App& a = gui_app();
    install_command_channel(a, generate_context(platform::WebClientAssets(generated::web_client_assets())).value());
    return &a;
  }();
  return *built;
}

inline std::shared_ptr<AppState> channel_state() {
  static std::shared_ptr<AppState> s = [] {
    auto st = std::make_shared<AppState>();
    st->data_dir = channel_app().config().data_dir;  // as setup_app sets it
    channel_app().manage(st);
    return st;
  }();
  return s;
}

// The window with `label`, opened on `page` when it does not exist yet.
inline platform::WebWindow* open_window(const std::string& label, const std::string& page = "index.html") {
  if (auto* w = channel_app().window(label)) return w;
  platform::WindowOptions o;
  o.label = label;
  o.url = page;
  o.width = 400;
  o.height = 300;
  auto* w = channel_app().create_window(o).value_or(nullptr);
  EXPECT_TRUE(w);
  EXPECT_TRUE(run_until([&] { return !webkit_web_view_is_loading(w->web_view()); }));
  return w;
}

// Runs an async function body in the page and answers the JSON text of {ok: value} or {err: error}.
inline std::string call(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 60s) {
  const std::string wrapped = "try { return JSON.stringify({ok: await (async () => { " + body +
                              " })()}); } catch (e) { return JSON.stringify({err: (e instanceof Error) ? "
                              "'Error: ' + e.message : e}); }";
  const auto text = run_in_page_text(view, wrapped, timeout);
  return text ? *text : Json{{"err", "script failed: " + text.error()}}.dump();
}

inline std::string call(platform::WebWindow& w, const std::string& body, std::chrono::milliseconds timeout = 60s) {
  return call(w.web_view(), body, timeout);
}

inline Json call_json(platform::WebWindow& w, const std::string& body, std::chrono::milliseconds timeout = 60s) {
  return Json::parse(call(w, body, timeout));
}

inline Json invoke(platform::WebWindow& w, const std::string& command, const Json& args = Json::object()) {
  return call_json(w, "return await window.__quvoBridge.invoke(" + Json(command).dump() + ", " + args.dump() + ");");
}

inline Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
inline Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// A page script that posts `body_js` (a script expression) to the command channel the way the bridge
// does, with the real token, and answers [status, answer text].
inline std::string raw_post_script(const std::string& command, const std::string& body_js,
                                   const std::string& content_type = "application/json") {
  return "const r = await fetch('ipc://localhost/' + encodeURIComponent(" + Json(command).dump() +
         "), {method: 'POST', body: " + body_js +
         ", headers: {'x-quvo-token': " + Json(platform::invocation_token()).dump() +
         ", 'content-type': " + Json(content_type).dump() + "}}); return [r.status, await r.text()];";
}

}  // namespace quvo::test
