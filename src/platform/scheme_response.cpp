/*
 * Completes a WebKit custom-scheme request from an in-memory body, a status and a list of headers.
 * The body becomes a GBytes-backed input stream whose length is given to the response up front.
 */
#include "platform/scheme_response.h"

#include <webkit2/webkit2.h>

namespace quvo::platform {

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const HeaderList& headers,
                           std::string body) {
  // The body moves to the heap, and GBytes deletes it when its last reference goes, so the stream
  // can still read it after this function returns.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Any status other than 200 gets the reason phrase "Error".
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(status), status == 200 ? "OK" : "Error");
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // Content-Type is also set on the response itself, and it is still added to the header list.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(reply, value.c_str());
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace quvo::platform
