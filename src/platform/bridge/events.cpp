/*
 * Sends a host event to a page, but only when the page listens, by calling the bridge's deliver
 * function asynchronously with the name and the JSON text as arguments.
 */
#include "platform/bridge/events.h"

#include <webkit2/webkit2.h>

#include <string>

#include "platform/bridge/ipc.h"

namespace quvo::platform {

void deliver_event(WebWindow& window, std::string_view event, const Json& payload) {
  // Only a page that listens to the event hears it; a reloaded page starts with no listeners.
  if (!page_listens(window.web_view(), event)) return;
  // Built once; the script reads its arguments as the variables event and payload.
  static const std::string body =
      "if (window.__quvoBridge) " + std::string(kDeliverFunction) + "(event, JSON.parse(payload));";
  std::string name(event);
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
  // With no callback, the result and any script error are dropped.
  webkit_web_view_call_async_javascript_function(window.web_view(), body.c_str(), -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quvo::platform
