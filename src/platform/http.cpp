/*
 * Runs one blocking libcurl transfer per call: perform builds an easy handle, a header list and a
 * body sink, runs the transfer and turns the outcome into a Response or an Error. get and
 * post_json only fill in perform's arguments. libcurl's global setup runs once per process before
 * the first handle.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quvo::platform::http {

namespace {

void global_init() {
  static std::once_flag once;
  // call_once makes the global init thread-safe and keeps it to one run, as libcurl needs before
  // any easy handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t max_body = SIZE_MAX;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  sink->body.append(data, n);
  // The chunk is appended before the check, so the body may briefly exceed the cap by one chunk:
  // with max_body 10, a 16-byte chunk sets too_large.
  if (sink->body.size() > sink->max_body) {
    sink->too_large = true;
    return 0;  // makes libcurl stop the transfer
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::expected<Response, Error> perform(std::string_view url, std::chrono::milliseconds timeout, const Headers& headers,
                                       size_t max_body, const std::string* post_body) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Error{Error::Kind::Transport, "cannot create an HTTP client"});
  CURL* c = curl.get();
  const std::string target(url);
  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.max_body = max_body;
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    // An empty value yields "name:", which libcurl reads as removing its own default header of
    // that name.
    curl_slist* next = curl_slist_append(list.get(), (value.empty() ? name + ":" : name + ": " + value).c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  }
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A time-out of 0 ms means libcurl sets no limit on the transfer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size is set explicitly, so a body containing NUL bytes is sent in full rather than up to
    // the first NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode code = curl_easy_perform(c);
  // Checked before the curl code, because a stop from on_data surfaces as a write error that would
  // otherwise read as a transport failure.
  if (sink.too_large) return std::unexpected(Error{Error::Kind::TooLarge, "the answer is too large"});
  if (code != CURLE_OK) {
    std::string message = error_text[0] ? error_text : curl_easy_strerror(code);
    return std::unexpected(Error{Error::Kind::Transport, std::move(message)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // With no response at all the code stays 0.
  return Response{static_cast<uint16_t>(status), std::move(sink.body)};
}

}  // namespace

std::expected<Response, Error> get(std::string_view url, const GetOptions& options) {
  return perform(url, options.timeout, options.headers, options.max_body, nullptr);
}

std::expected<Response, Error> post_json(std::string_view url, std::string_view json, std::chrono::milliseconds timeout,
                                         const Headers& headers) {
  Headers all = headers;
  all.emplace_back("content-type", "application/json");
  all.emplace_back("Expect", "");  // no 100-continue round trip before the body
  const std::string body(json);
  return perform(url, timeout, all, SIZE_MAX, &body);
}

}  // namespace quvo::platform::http
