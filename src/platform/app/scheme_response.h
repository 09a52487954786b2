#pragma once
// Answering a request of a custom URL scheme.
#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace quvo::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes `request` with the status, headers and body; the body is handed to WebKit without a
// copy. A "Content-Type" header also sets the response's content type. Main thread only.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const HeaderList& headers, std::string body);

}  // namespace quvo::platform
