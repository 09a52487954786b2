/*
 * Turns a status, header list and body into a WebKit scheme response: the body moves into a boxed
 * string owned by a GBytes, a memory stream reads from it, and the headers go into a Soup header
 * set given to the response before the request is finished.
 */
#include "platform/app/scheme_response.h"

#include <webkit2/webkit2.h>

#include "platform/base/gobject_ptr.h"

namespace quvo::platform {

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const HeaderList& headers, std::string body) {
  // The bytes hold the body itself, so a large one is never copied.
  auto* owned = static_cast<std::string*>(box(std::move(body)));
  // free_boxed runs on the string once the bytes' last reference goes.
  const GBytesPtr bytes(g_bytes_new_with_free_func(owned->data(), owned->size(), free_boxed<std::string>, owned));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  // Any status other than 200 gets the reason phrase "Error".
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(status), status == 200 ? "OK" : "Error");
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

}  // namespace quvo::platform
