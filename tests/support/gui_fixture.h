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

// Runs the main loop until `done` is true or the time is up; answers `done()`.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline void pump(std::chrono::milliseconds duration) {
  run_until([] { return false; }, duration);
}

// Evaluates `script` in the page and answers the JSON text of its value, or the error message.
inline std::expected<std::string, std::string> eval_js(platform::WebWindow& window, const std::string& script,
                                                       std::chrono::milliseconds timeout = 30s) {
  // Shared with the callback, which may come after a time-out.
  struct Result {
    bool done = false;
    std::expected<std::string, std::string> value = std::unexpected(std::string("timed out"));
  };
  auto result = std::make_shared<Result>();
  webkit_web_view_evaluate_javascript(
      window.web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> holder(static_cast<std::shared_ptr<Result>*>(data));
        Result* r = holder->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
        if (!value) {
          r->value = std::unexpected(std::string(error ? error->message : "no value"));
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          r->value = std::string(json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        }
        r->done = true;
      },
      new std::shared_ptr<Result>(result));
  run_until([&] { return result->done; }, timeout);
  return result->value;
}

// Waits until the window's page has finished loading. The first load starts the web process, which
// takes tens of seconds on a busy machine.
inline bool wait_loaded(platform::WebWindow& window, std::chrono::milliseconds timeout = 60s) {
  return run_until(
      [&] {
        return !webkit_web_view_is_loading(window.web_view()) && webkit_web_view_get_uri(window.web_view());
      },
      timeout);
}

}  // namespace quvo::test
