/*
 * Runs one blocking GET or POST on a libcurl easy handle and returns the status with the whole
 * body, or an Error of a given kind. The handle's write and progress callbacks share a Sink. Its
 * BodyBuffer enforces max_body on the announced length and on the bytes kept, and its BodyPace
 * judges whether the transfer can still finish in time. When a callback stops the transfer it sets
 * a flag, and perform turns the flag into TooLarge or TooSlow instead of libcurl's own error.
 * Other failures are logged and turned into a sentence for a person.
 */
#include "platform/net/http.h"

#include <algorithm>
#include <chrono>

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/log.h"
#include "platform/net/http_body.h"

namespace quvo::platform::http {

namespace {

// curl_global_init must run before the first easy handle. call_once runs it once per process and
// makes concurrent first callers wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reached from both callbacks through libcurl's user pointer. too_large and too_slow record which
// limit stopped the transfer, and started marks that the length check on the first piece is done.
struct Sink {
  const GetOptions* options;
  CURL* curl = nullptr;
  explicit Sink(const GetOptions& options)
      : options(&options),
        body(options.max_body),
        pace({options.timeout, options.judge_rate_after, options.rate_window, options.max_body},
             std::chrono::steady_clock::now()) {}
  BodyBuffer body;
  BodyPace pace;
  bool too_large = false;
  bool too_slow = false;
  bool started = false;
};

// A trickle that stays above the stall limit would hold the request for its whole time-out; it is
// given up as soon as the rate of its recent past cannot bring the rest in time.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // A total of 0 means libcurl does not know the length yet, so nothing is announced; a negative
  // now is counted as 0.
  const auto announced = total > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt;
  if (sink->pace.on_track(std::chrono::steady_clock::now(), static_cast<uint64_t>(std::max<curl_off_t>(now, 0)),
                          announced))
    return 0;
  sink->too_slow = true;
  return 1;  // makes libcurl stop the transfer
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The announced length is checked once, on the first piece; -1 means the server gave none.
  if (!sink->started) {
    sink->started = true;
    // An announced length over the cap fails before any byte is kept.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        !sink->body.announce(static_cast<uint64_t>(length))) {
      sink->too_large = true;
      return 0;
    }
  }
  // append counts all pieces against the cap. Returning fewer bytes than n makes libcurl fail with
  // a write error, which perform reports as TooLarge.
  if (!sink->body.append(std::string_view(data, n), sink->options->on_piece)) {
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

std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// What a failed exchange means to a person; libcurl's own text goes to the log. `redirected_to` is the
// address a followed redirect led to, empty when none was followed.
std::string transport_sentence(CURLcode code, std::string_view detail, std::string_view redirected_to) {
  // An unsupported protocol after a followed redirect means the redirect led to a scheme outside
  // redirect_protocols.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && !redirected_to.empty())
    return redirected_to.starts_with("http:")
               ? "The server redirected the request to an insecure http address, which is not followed."
               : "The server redirected the request to an address that is not http or https.";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // A stop by the stall limit is told from the overall time-out by the words "too slow" in
      // libcurl's detail text.
      return detail.find("too slow") != std::string_view::npos ? "The connection to the server is too slow."
                                                               : "The server did not answer in time.";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "The server's name could not be found. Check your internet connection.";
    case CURLE_COULDNT_CONNECT: return "The server could not be reached. Check your internet connection.";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "The address is not an http or https address.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return "The server's secure connection could not be verified.";
    case CURLE_TOO_MANY_REDIRECTS: return "The server redirected the request too many times.";
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "The connection to the server was interrupted.";
    default: return "The server could not be reached.";
  }
}

std::expected<Response, Error> perform(std::string_view url, const GetOptions& options,
                                       std::optional<std::string_view> post_body) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Error{Error::Kind::Transport, "cannot create an HTTP client"});
  CURL* c = curl.get();
  // CURLOPT_URL needs a NUL-terminated string, which a string_view does not promise.
  const std::string target(url);
  // libcurl writes into this buffer during curl_easy_perform, so it must live until the call
  // returns.
  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink(options);
  sink.curl = c;
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : options.headers) {
    // Appending keeps the head of a list that has one; only the first append makes a new head.
    curl_slist* head = curl_slist_append(list.get(), (value.empty() ? name + ":" : name + ": " + value).c_str());
    if (!head) return std::unexpected(Error{Error::Kind::Transport, "cannot build the request headers"});
    if (!list) list.reset(head);
  }
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // NOSIGNAL keeps libcurl from using signals for its time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed only when max_redirects is above zero, and then only to the schemes in
  // redirect_protocols.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  if (options.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str());
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.stall_bytes_per_second > 0 && options.stall_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.stall_bytes_per_second));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  }
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  // The progress callback, and so BodyPace, is consulted only when judge_rate_after is above zero;
  // otherwise only libcurl's own limits apply.
  if (options.judge_rate_after.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  }
  // Large bodies arrive in fewer, larger pieces, as the curl program takes them.
  if (options.max_body > (1u << 20)) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS is not copied, so post_body must stay alive until perform returns. The explicit
    // size lets the body hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode code = curl_easy_perform(c);
  // on_end runs after every transfer, whatever its outcome, before the result is judged.
  if (options.on_end) options.on_end();
  if (code != CURLE_OK && !sink.too_large && !sink.too_slow) {
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    log_info(platform_log_target("http"), "request to " + without_query(target) + " failed: " + detail);
    // A server that kept sending until the time ran out did answer: its body did not finish.
    if (code == CURLE_OPERATION_TIMEDOUT && sink.body.size() > 0 && detail.find("too slow") == std::string::npos)
      return std::unexpected(Error{Error::Kind::Unfinished, kUnfinishedText, std::move(detail)});
    long redirects = 0;
    const char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    // Empty when no redirect was followed, so transport_sentence falls back to its plain cases.
    const std::string_view redirected_to = redirects > 0 && effective ? effective : "";
    return std::unexpected(
        Error{Error::Kind::Transport, transport_sentence(code, detail, redirected_to), std::move(detail)});
  }
  // TooLarge wins over TooSlow when both flags are set.
  if (sink.too_large) return std::unexpected(Error{Error::Kind::TooLarge, "the answer is too large"});
  if (sink.too_slow)
    return std::unexpected(Error{Error::Kind::TooSlow, "the answer arrives too slowly to finish in time"});
  long status = 0;
  // With redirects followed, this is the status of the last response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return Response{static_cast<uint16_t>(status), sink.body.take()};
}

}  // namespace

std::expected<Response, Error> get(std::string_view url, const GetOptions& options) {
  return perform(url, options, std::nullopt);
}

std::expected<Response, Error> post_json(std::string_view url, std::string_view json, std::chrono::milliseconds timeout,
                                         const Headers& headers, size_t max_body) {
  // The JSON type and the empty Expect are appended after the caller's headers, which are copied
  // so the caller's list stays unchanged.
  Headers all = headers;
  all.emplace_back("content-type", "application/json");
  all.emplace_back("Expect", "");  // no 100-continue round trip before the body
  const std::string body(json);
  GetOptions options;
  options.timeout = timeout;
  options.max_body = max_body;
  options.headers = std::move(all);
  return perform(url, options, body);
}

// A linear search of a short table. A status not in it, such as 418, gives an empty view.
std::string_view reason_phrase(uint16_t status) {
  static constexpr std::pair<uint16_t, std::string_view> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return {};
}

}  // namespace quvo::platform::http
