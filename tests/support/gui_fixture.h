#pragma once
// Shared helpers of the GUI tests: the one App of a test process, serving the fixture web client,
// and ways to drive the main loop and read a page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "context/context.h"
#include "context/generated.h"
#include "platform/app/app.h"
#include "support/page_script.h"
#include "support/run_until.h"

namespace quvo::test {

using namespace std::chrono_literals;

// Builds the application once: fixture web client, the program's real policy, no single-instance guard.
inline platform::App& gui_app() {
  if (platform::App* app = platform::App::instance()) return *app;
  Context context = generate_context(platform::WebClientAssets(generated::web_client_assets())).value();
  platform::AppConfig config = app_config(context);
  const char* data = std::getenv("XDG_DATA_HOME");
  config.data_dir = std::string(data ? data : "/tmp") + "/dev.morlu.desktop";
  return platform::App::build(std::move(config), false);
}

// Evaluates `script` in the page and answers the JSON text of its value, or the error message.
inline std::expected<std::string, std::string> eval_js(platform::WebWindow& window, const std::string& script,
                                                       std::chrono::milliseconds timeout = 30s) {
  return eval_js(window.web_view(), script, timeout);
}

// Waits until the window's page has finished loading. The first load starts the web process, which
// takes tens of seconds on a busy machine.
inline bool wait_loaded(platform::WebWindow& window, std::chrono::milliseconds timeout = 60s) {
  return run_until(
      [&] { return !webkit_web_view_is_loading(window.web_view()) && webkit_web_view_get_uri(window.web_view()); },
      timeout);
}

}  // namespace quvo::test
