#pragma once
// Running script in a page under test and reading what it answers.
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/gobject_ptr.h"
#include "support/run_until.h"

namespace quvo::test {

namespace page_script_detail {

// Shared with the callback, which may come after the wait has given up.
struct Result {
  bool done = false;
  std::expected<std::string, std::string> value = std::unexpected(std::string("timed out"));
};

using Finish = JSCValue* (*)(WebKitWebView*, GAsyncResult*, GError**);

template <Finish finish>
void on_finished(GObject* view, GAsyncResult* res, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Result>> holder(static_cast<std::shared_ptr<Result>*>(data));
  Result& r = **holder;
  GError* error = nullptr;
  const platform::GObjectPtr<JSCValue> value(finish(WEBKIT_WEB_VIEW(view), res, &error));
  const platform::GErrorPtr owned_error(error);
  if (!value) {
    r.value = std::unexpected(std::string(error ? error->message : "no value"));
  } else {
    const platform::GCharPtr json(jsc_value_to_json(value.get(), 0));
    r.value = std::string(json ? json.get() : "undefined");
  }
  r.done = true;
}

template <Finish finish, class Start>
std::expected<std::string, std::string> wait_for(Start start, std::chrono::milliseconds timeout) {
  auto result = std::make_shared<Result>();
  start(&on_finished<finish>, new std::shared_ptr<Result>(result));
  run_until([&] { return result->done; }, timeout);
  return result->value;
}

}  // namespace page_script_detail

// Evaluates the script `script` in the page and answers the JSON text of its last value ("undefined"
// when it has none), or the page's error message, or "timed out".
inline std::expected<std::string, std::string> eval_js(WebKitWebView* view, const std::string& script,
                                                       std::chrono::milliseconds timeout = 30s) {
  return page_script_detail::wait_for<webkit_web_view_evaluate_javascript_finish>(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, done, data);
      },
      timeout);
}

// Runs `body` in the page as the body of an async function and answers the JSON text of the value it
// resolves to ("undefined" when it has none), or the page's error message, or "timed out".
inline std::expected<std::string, std::string> run_in_page(WebKitWebView* view, const std::string& body,
                                                           std::chrono::milliseconds timeout = 60s) {
  return page_script_detail::wait_for<webkit_web_view_call_async_javascript_function_finish>(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, done,
                                                       data);
      },
      timeout);
}

// Runs `body` as run_in_page does, for a body that answers a string (say, JSON text the page made
// itself, where a value that cannot leave the page still reads as it does there), and answers that
// string; "undefined" when the body answers none.
inline std::expected<std::string, std::string> run_in_page_text(WebKitWebView* view, const std::string& body,
                                                                std::chrono::milliseconds timeout = 60s) {
  auto json = run_in_page(view, body, timeout);
  if (!json) return json;
  const auto answer = nlohmann::json::parse(*json, nullptr, false);
  return answer.is_string() ? answer.get<std::string>() : std::string("undefined");
}

}  // namespace quvo::test
