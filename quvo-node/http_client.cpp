/*
 * Sends JSON POSTs through one libcurl easy handle per HttpClient, reused so its connection can
 * stay open between requests. The constructor installs socket open and close callbacks that keep
 * State::sockets equal to the sockets curl holds. Before each request goes out, on_connected picks
 * the socket whose local port curl reports and asks the PeerCheck about it, aborting on a refusal.
 * Each post_json call fills a Transfer on its own stack that the data, progress and prerequisite
 * callbacks share, and it clears the handle's pointers to its locals afterwards.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace quvo::node {

namespace {

// A service answer larger than this is not one of ours.
constexpr size_t kMaxBody = 1 << 20;

// The client's sockets, so a check can find the one a request is to go out on.
struct Sockets {
  // Descriptors opened by on_open_socket and not yet closed; a kept-alive connection stays listed
  // across requests.
  std::vector<int> open;
};

// Per-request state for the callbacks. The pointers refer to post_json's arguments and the
// client's State, and they are used only while curl_easy_perform runs.
struct Transfer {
  std::string body;
  bool too_large = false;
  // Set by on_connected to the refusal sentence; post_json reports it before any curl error, since
  // the abort would otherwise read as curl's own failure.
  std::optional<std::string> refused;
  const std::function<bool()>* interrupted = nullptr;
  const PeerCheck* check_peer = nullptr;
  const Sockets* sockets = nullptr;
};

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC keeps the socket out of any program the process later executes.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Sockets*>(user)->open.push_back(fd);
  return fd;
}

// The descriptor leaves the list before it is closed, so a closed number is never offered to the
// peer check.
int on_close_socket(void* user, curl_socket_t fd) {
  auto& open = static_cast<Sockets*>(user)->open;
  open.erase(std::remove(open.begin(), open.end(), fd), open.end());
  return ::close(fd);
}

// Port in host byte order, matching the one curl passes to on_connected; -1 when getsockname fails
// or the family is neither IPv4 nor IPv6.
int local_port(int fd) {
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than given makes curl end the transfer with a write error; too_large
  // lets post_json name the real cause. For example, 1 MiB minus 10 bytes held plus a 16-byte
  // chunk is refused.
  if (t->body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // An empty std::function means the request is never interrupted; a non-zero return makes curl
  // stop with CURLE_ABORTED_BY_CALLBACK.
  return (*t->interrupted && (*t->interrupted)()) ? 1 : 0;
}

// Runs once the connection is made or picked for reuse, before a byte of the request is sent; the
// connection is the client's socket bound to `port`.
int on_connected(void* user, char*, char*, int, int port) {
  auto* t = static_cast<Transfer*>(user);
  // A client made without a check lets every request go out.
  if (!*t->check_peer) return CURL_PREREQFUNC_OK;
  const auto& open = t->sockets->open;
  // When no listed socket has curl's local port, the request is refused rather than sent
  // unchecked.
  const auto fd = std::find_if(open.begin(), open.end(), [&](int s) { return local_port(s) == port; });
  t->refused = fd == open.end() ? std::optional<std::string>("The connection to the service cannot be checked.")
                                : (*t->check_peer)(*fd);
  return t->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::State {
  CURL* curl = nullptr;
  PeerCheck check_peer;
  Sockets sockets;
};

HttpClient::HttpClient(PeerCheck check_peer) : state_(std::make_unique<State>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  state_->curl = curl_easy_init();
  state_->check_peer = std::move(check_peer);
  // If curl_easy_init failed, curl stays null and every post_json fails with "cannot create an
  // HTTP client".
  if (CURL* c = state_->curl) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &state_->sockets);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &state_->sockets);
  }
}

HttpClient::~HttpClient() {
  if (state_->curl) curl_easy_cleanup(state_->curl);
}

std::expected<HttpAnswer, std::string> HttpClient::post_json(const std::string& url, std::string_view body,
                                                             std::chrono::milliseconds timeout,
                                                             const std::function<bool()>& interrupted,
                                                             const std::vector<std::string>& extra_headers) {
  CURL* c = state_->curl;
  if (!c) return std::unexpected(std::string("cannot create an HTTP client"));
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // Appending to a list that has a head returns that same head.
  for (const auto& line : extra_headers) curl_slist_append(headers.get(), line.c_str());
  // curl keeps only the pointer given to CURLOPT_POSTFIELDS, so the bytes must live in this local
  // until perform returns.
  const std::string payload(body);
  Transfer transfer;
  transfer.interrupted = &interrupted;
  transfer.check_peer = &state_->check_peer;
  transfer.sockets = &state_->sockets;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // With redirects off, a 3xx comes back as an ordinary answer with that status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress reporting must be switched on, or on_progress is never called and `interrupted` is
  // never asked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call; nothing in it may point at this call's locals.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (transfer.refused) return std::unexpected(*transfer.refused);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("interrupted"));
  if (transfer.too_large) return std::unexpected(std::string("the answer is too large"));
  if (rc != CURLE_OK) return std::unexpected(std::string(error_text[0] ? error_text : curl_easy_strerror(rc)));
  HttpAnswer answer;
  // Any HTTP status, 4xx and 5xx included, is a successful exchange here; the caller judges the
  // status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

std::expected<HttpAnswer, std::string> post_json(const std::string& url, std::string_view body,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& interrupted,
                                                 const std::vector<std::string>& headers) {
  // A new handle per call, so the connection closes when the client is destroyed on return.
  HttpClient client;
  return client.post_json(url, body, timeout, interrupted, headers);
}

}  // namespace quvo::node
