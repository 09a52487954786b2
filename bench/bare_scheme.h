#pragma once
// The baseline programs' scheme handler: the embedded file for the request path (the entry page
// for anything else), with its content type, and nothing more.
#include <webkit2/webkit2.h>

#include <string>

#include "platform/app/content_type.h"
#include "platform/app/embedded_files.h"

namespace quvo::bench {

inline void serve_bare(WebKitURISchemeRequest* request, const platform::WebClientAssets& assets) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = assets.get(path);
  if (!bytes) bytes = assets.get("/index.html");
  auto* body = new std::string(bytes ? std::move(*bytes) : std::string());
  GBytes* data = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)),
                                   platform::content_type_for(*body, path).c_str());
  g_object_unref(stream);
  g_bytes_unref(data);
}

}  // namespace quvo::bench
