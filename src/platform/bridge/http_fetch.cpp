#include "platform/bridge/http_fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/base/runtime.h"
#include "platform/base/text.h"
#include "platform/bridge/json_args.h"

namespace quvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_idle_ms{kFetchIdleLimit.count()};
std::atomic<long long> g_transfer_ms{kFetchTransferLimit.count()};
Clock::duration idle_limit() { return std::chrono::milliseconds(g_idle_ms.load()); }
Clock::duration transfer_limit() { return std::chrono::milliseconds(g_transfer_ms.load()); }

struct CurlUrlDelete {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One page request, from fetch to the end of its body.
struct FetchRequest {
  std::string owner;  // the window label that made it; nobody else may touch it
  std::unique_ptr<CURLU, CurlUrlDelete> url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;
  std::uint64_t bytes = 0;  // what it holds: its address, headers and data
  long connect_timeout_ms = 0;
  std::atomic<bool> cancelled{false};
  Clock::time_point made = Clock::now();
  bool sent = false;                       // under the registry's lock
  std::shared_ptr<struct FetchBody> body;  // once sent
};

using Part = std::expected<std::string, std::string>;

// A read of the page that waits for the server to send more.
struct WaitingRead {
  Responder responder;
  uint64_t rid = 0;
};

// The body of one response as the page reads it: the transfer stays at most kReadAhead bytes ahead
// of the page's reads, and pauses there until the page reads on. A read finds the bytes received
// since the last one, or waits (without a thread) until the transfer brings more or ends.
struct FetchBody {
  std::string owner;
  std::mutex mutex;
  std::condition_variable changed;
  std::string buffered;      // received and not read yet
  std::uint64_t handed = 0;  // read, but still waiting in the host for the page to take it
  std::uint64_t received = 0;
  bool ended = false;                        // the transfer is over
  std::string failure;                       // why it ended early, when it did
  std::atomic<bool> dropped{false};          // the page no longer reads it
  bool answered = false;                     // the page has the head and may read
  Clock::time_point touched = Clock::now();  // the head sent, or a part last asked for or given
  std::optional<WaitingRead> waiting;

  // Until the head is sent the page cannot read, and the transfer's own deadlines apply; a transfer
  // that ended without a head leaves the page nothing to read. A page that waits for the server is
  // not idle: the transfer's limits end that wait.
  bool idle(Clock::time_point now) {
    std::lock_guard lock(mutex);
    return dropped || (ended && !answered) || (answered && !waiting && now - touched > idle_limit());
  }

  // What a read gets now: the bytes received since the last read, the end (no bytes), or why the
  // transfer ended early; none while the transfer may still bring more. Under the lock.
  std::optional<Part> part_now() {
    if (!buffered.empty()) {
      std::string part = std::move(buffered);
      buffered.clear();
      changed.notify_all();
      return part;
    }
    if (!ended && !dropped) return std::nullopt;
    if (!failure.empty()) return std::unexpected(failure);
    return std::string();
  }

  // The waiting read with what it gets, once it can be answered; answered outside the lock.
  std::optional<std::pair<WaitingRead, Part>> settle() {
    if (!waiting) return std::nullopt;
    auto part = part_now();
    if (!part) return std::nullopt;
    auto read = std::move(*waiting);
    waiting.reset();
    touched = Clock::now();
    return std::make_pair(std::move(read), std::move(*part));
  }

  std::optional<std::pair<WaitingRead, Part>> drop() {
    std::lock_guard lock(mutex);
    dropped = true;
    buffered.clear();
    changed.notify_all();
    return settle();
  }
};

void answer_read(const std::shared_ptr<FetchBody>& body, WaitingRead read, Part part);

void answer_read(const std::shared_ptr<FetchBody>& body, std::optional<std::pair<WaitingRead, Part>> settled) {
  if (settled) answer_read(body, std::move(settled->first), std::move(settled->second));
}

template <class Settled>
void answer_reads(std::vector<Settled> settled) {
  for (auto& [body, read] : settled) answer_read(body, std::move(read.first), std::move(read.second));
}

constexpr std::size_t kReadAhead = 4u << 20;

struct Registry {
  std::mutex mutex;
  std::condition_variable swept;  // wakes the sweeper early when the idle limit changes
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<FetchRequest>> requests;
  std::map<uint64_t, std::shared_ptr<FetchBody>> bodies;
  std::size_t running = 0;  // transfers whose blocking job has not ended

  using Settled = std::pair<std::shared_ptr<FetchBody>, std::pair<WaitingRead, Part>>;

  // Lets go of requests left unsent and bodies left unread past the idle limit; under the lock. The
  // reads this answers are answered by the caller once the lock is released.
  [[nodiscard]] std::vector<Settled> sweep() {
    const auto now = Clock::now();
    std::vector<Settled> settled;
    std::erase_if(requests, [&](const auto& entry) {
      FetchRequest& r = *entry.second;
      if (r.sent || now - r.made <= idle_limit()) return false;
      r.cancelled = true;
      return true;
    });
    std::erase_if(bodies, [&](const auto& entry) {
      if (!entry.second->idle(now)) return false;
      if (auto read = entry.second->drop()) settled.emplace_back(entry.second, std::move(*read));
      return true;
    });
    return settled;
  }
  template <class Map>
  std::size_t count_of(const Map& map, const std::string& owner, bool unsent_only = false) const {
    return std::count_if(map.begin(), map.end(), [&](const auto& entry) {
      if (entry.second->owner != owner) return false;
      if constexpr (std::is_same_v<typename Map::mapped_type, std::shared_ptr<FetchRequest>>)
        return !unsent_only || !entry.second->sent;
      return true;
    });
  }
  std::size_t count_of_unsent() const {
    return std::count_if(requests.begin(), requests.end(), [](const auto& entry) { return !entry.second->sent; });
  }
  std::uint64_t request_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [_, r] : requests) total += r->bytes;
    return total;
  }
};

Registry& registry() {
  static auto* r = new Registry();  // lives until the process ends
  return *r;
}

// Sweeps on a timer, so that what a page left behind is let go even when it makes no further call.
// The period follows the idle limit: a fraction of it, at most a second.
void start_sweeper() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      auto& r = registry();
      for (;;) {
        std::unique_lock lock(r.mutex);
        const auto period =
            std::clamp<Clock::duration>(idle_limit() / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
        r.swept.wait_for(lock, period);
        auto settled = r.sweep();
        lock.unlock();
        answer_reads(std::move(settled));
      }
    }).detach();
  });
}

std::string args_error(std::string_view name, std::string_view key, std::string detail) {
  return args_error_text(name, key, detail);
}

// An HTTP method is a token: letters, digits and a few marks, nothing that could end the request
// line or start a header.
bool is_method_token(std::string_view method) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

std::expected<uint64_t, std::string> rid_arg(const IpcCall& call, std::string_view name) {
  if (call.payload.is_bytes) return std::unexpected(args_error(name, "rid", bytes_payload_detail(name, "rid")));
  const Json* v = find_key(call.payload.json, "rid");
  if (!v) return std::unexpected(args_error(name, "rid", missing_key_detail(name, "rid")));
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    return std::unexpected(args_error(name, "rid", invalid_type_detail(*v, "u64")));
  return v->get<uint64_t>();
}

// What one transfer shares with the callbacks of libcurl on its blocking-pool thread.
struct Transfer {
  std::shared_ptr<FetchRequest> request;
  std::shared_ptr<FetchBody> body;
  Responder head_answer;  // fetch_send's call, answered once the head is complete
  uint64_t body_rid = 0;
  CURL* curl = nullptr;
  std::vector<std::string> header_lines;
  bool head_sent = false;
  Clock::time_point deadline;  // when the whole transfer must have ended
  bool too_long = false;       // it ran past that
};

// What surrounds a header line and its value: the line end and the space around them.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// The status, its text, the final address and the headers of the last response block (an interim
// 100 Continue comes first).
Json head_of(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective);
  Json header_list = Json::array();
  std::string status_text;
  for (const auto& raw : t.header_lines) {
    std::string line(trim_ascii(raw, kHeaderSpace));
    if (line.starts_with("HTTP/")) {
      header_list = Json::array();
      auto sp = line.find(' ');
      auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
      status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      continue;
    }
    auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    header_list.push_back(Json::array(
        {line.substr(0, colon), std::string(trim_ascii(std::string_view(line).substr(colon + 1), kHeaderSpace))}));
  }
  return Json{{"status", status},
              {"statusText", status_text},
              {"url", effective ? effective : ""},
              {"headers", header_list},
              {"rid", t.body_rid}};
}

void send_head(Transfer& t) {
  if (t.head_sent) return;
  t.head_sent = true;
  {
    std::lock_guard lock(t.body->mutex);
    t.body->answered = true;
    t.body->touched = Clock::now();
  }
  t.head_answer.resolve(head_of(t));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string line(data, size * count);
  // A blank line ends a header block; only a final (not 1xx) block completes the head.
  if (trim_ascii(line, kHeaderSpace).empty()) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) send_head(t);
  }
  t.header_lines.push_back(std::move(line));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  send_head(t);
  FetchBody& body = *t.body;
  std::unique_lock lock(body.mutex);
  const auto now = Clock::now();
  const auto until = std::min(now + idle_limit(), std::max(t.deadline, now));
  const bool room = body.changed.wait_until(lock, until, [&] {
    return body.buffered.size() + body.handed < kReadAhead || body.dropped || t.request->cancelled;
  });
  if (!room) {
    // The page no longer reads, or the transfer ran out of time: the body and its thread are let go.
    t.too_long = Clock::now() >= t.deadline;
    body.failure = t.too_long ? kFetchTooLongText : kNotReadText;
    body.dropped = true;
    body.buffered.clear();
    body.changed.notify_all();
    return 0;
  }
  if (body.dropped || t.request->cancelled) return 0;
  body.received += size * count;
  if (body.received > kFetchBodyLimit) {
    body.failure = kFetchTooLargeText;
    return 0;
  }
  body.buffered.append(data, size * count);
  body.changed.notify_all();
  auto settled = body.settle();
  lock.unlock();
  answer_read(t.body, std::move(settled));
  return size * count;
}

// A transfer's sockets are not handed down to the processes the program starts (web processes among
// them): a connection the host ended would stay open in them, for as long as they live.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (Clock::now() >= t.deadline) t.too_long = true;
  return t.request->cancelled || t.body->dropped || t.too_long ? 1 : 0;
}

// Performs the request on a blocking-pool thread: answers fetch_send once the head is complete, then
// feeds the body as the page reads it. Redirects are not followed, so every address reached was
// checked. The whole transfer, head and body, ends at its deadline however it trickles.
void perform(Transfer& t) {
  FetchRequest& request = *t.request;
  CURL* curl = curl_easy_init();
  if (!curl) {
    t.head_answer.reject("out of memory");
    std::lock_guard lock(t.body->mutex);
    t.body->ended = true;
    return;
  }
  t.curl = curl;
  t.deadline = Clock::now() + transfer_limit();
  curl_easy_setopt(curl, CURLOPT_CURLU, request.url.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (request.connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.data) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.data->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.data->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  std::string failure;
  if (request.cancelled) failure = "Request cancelled";
  else if (t.too_long && rc != CURLE_OK) failure = kFetchTooLongText;
  else if (rc != CURLE_OK) failure = curl_easy_strerror(rc);
  if (!t.head_sent && failure.empty()) send_head(t);  // a body-less answer
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  t.curl = nullptr;
  if (!t.head_sent) t.head_answer.reject(failure);
  FetchBody& body = *t.body;
  std::unique_lock lock(body.mutex);
  body.ended = true;
  if (body.failure.empty() && !body.dropped) body.failure = failure;
  body.changed.notify_all();
  auto settled = body.settle();
  lock.unlock();
  answer_read(t.body, std::move(settled));
}

// Answers a read of the page: the last one (the end, or a failure) also closes the response.
void answer_read(const std::shared_ptr<FetchBody>& body, WaitingRead read, Part part) {
  const bool last = !part || part->empty();
  if (last) {
    std::lock_guard lock(registry().mutex);
    registry().bodies.erase(read.rid);
  }
  if (!part) return read.responder.reject(part.error());
  // A part the page has not taken yet still counts as read ahead.
  const std::uint64_t size = part->size();
  {
    std::lock_guard lock(body->mutex);
    body->handed += size;
  }
  read.responder.hold_until_taken(std::shared_ptr<void>(body.get(), [body, size](void*) {
    std::lock_guard lock(body->mutex);
    body->handed -= size;
    body->changed.notify_all();
  }));
  read.responder.resolve_bytes(std::move(*part));
}

// A read of the page: answered at once with what is there, or kept until the transfer brings more.
void read_body(const std::shared_ptr<FetchBody>& body, uint64_t rid, Responder responder) {
  std::unique_lock lock(body->mutex);
  body->touched = Clock::now();
  if (body->waiting) return lock.unlock(), responder.reject(kReadWaitingText);
  body->waiting = WaitingRead{std::move(responder), rid};
  auto settled = body->settle();
  lock.unlock();
  answer_read(body, std::move(settled));
}

void fetch(IpcCall& call) {
  constexpr std::string_view name = "fetch";
  if (call.payload.is_bytes)
    return call.responder.reject(args_error(name, "clientConfig", bytes_payload_detail(name, "clientConfig")));
  const Json* config = find_key(call.payload.json, "clientConfig");
  if (!config) return call.responder.reject(args_error(name, "clientConfig", missing_key_detail(name, "clientConfig")));
  if (!config->is_object())
    return call.responder.reject(args_error(name, "clientConfig", invalid_type_detail(*config, "struct ClientConfig")));
  auto request = std::make_shared<FetchRequest>();
  request->owner = call.window_label;
  const Json* url = find_key(*config, "url");
  if (!url || !url->is_string()) return call.responder.reject(args_error(name, "clientConfig", "missing field `url`"));
  const std::string url_text = url->get<std::string>();
  request->url.reset(curl_url());
  if (!request->url || url_text.find('\0') != std::string::npos ||
      curl_url_set(request->url.get(), CURLUPART_URL, url_text.c_str(), 0) != CURLUE_OK)
    return call.responder.reject(url_not_allowed_text(url_text));
  auto target = url_target_of(request->url.get());
  if (!target || !Authority::target_allowed(call.scopes, *target))
    return call.responder.reject(url_not_allowed_text(url_text));
  if (const Json* m = find_key(*config, "method"); m && m->is_string()) {
    request->method = m->get<std::string>();
    if (!is_method_token(request->method)) return call.responder.reject(kBadMethodText);
    for (auto& c : request->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (const Json* h = find_key(*config, "headers"); h && h->is_array())
    for (const auto& pair : *h)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        const std::string n = pair[0].get<std::string>(), v = pair[1].get<std::string>();
        if (n.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos)
          request->headers.emplace_back(n, v);
      }
  if (const Json* d = find_key(*config, "data"); d && !d->is_null()) {
    std::string bytes;
    if (d->is_string()) {
      bytes = d->get<std::string>();
    } else if (d->is_array()) {
      for (const auto& b : *d) {
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
          return call.responder.reject(args_error(name, "clientConfig", invalid_type_detail(b, "u8")));
        bytes += static_cast<char>(b.get<uint64_t>());
      }
    }
    request->data = std::move(bytes);
  }
  if (const Json* t = find_key(*config, "connectTimeout"); t && t->is_number_unsigned())
    request->connect_timeout_ms = static_cast<long>(t->get<uint64_t>());
  request->bytes = url_text.size() + (request->data ? request->data->size() : 0);
  for (const auto& [n, v] : request->headers) request->bytes += n.size() + v.size();
  start_sweeper();
  auto& r = registry();
  uint64_t rid;
  std::unique_lock lock(r.mutex);
  auto settled = r.sweep();
  const char* refusal = nullptr;
  if (r.count_of(r.requests, request->owner, /*unsent_only=*/true) >= kMaxUnsentFetches) refusal = kTooManyUnsentText;
  else if (r.request_bytes() + request->bytes > kMaxFetchRequestBytes) refusal = kRequestsTooLargeText;
  if (!refusal) {
    rid = ++r.next;
    r.requests[rid] = request;
  }
  lock.unlock();
  answer_reads(std::move(settled));
  if (refusal) return call.responder.reject(refusal);
  call.responder.resolve(rid);
}

template <class Map>
auto take_owned(Map& map, uint64_t rid, const std::string& owner, bool erase) -> typename Map::mapped_type {
  std::lock_guard lock(registry().mutex);
  auto it = map.find(rid);
  if (it == map.end() || it->second->owner != owner) return nullptr;
  auto value = it->second;
  if (erase) map.erase(it);
  return value;
}

// Starts the transfer of a request made by the calling window, within the bounds of open responses.
void fetch_send(IpcCall& call, uint64_t rid) {
  auto& r = registry();
  auto request = take_owned(r.requests, rid, call.window_label, false);
  auto transfer = std::make_shared<Transfer>();
  const char* refusal = nullptr;
  std::unique_lock lock(r.mutex);
  if (request && request->sent) request = nullptr;
  auto settled = r.sweep();
  if (request && request->cancelled) request = nullptr;
  if (request && r.count_of(r.bodies, call.window_label) >= kMaxOpenFetches) refusal = kTooManyOpenText;
  else if (request && (r.bodies.size() >= kMaxOpenFetchesInHost || r.running >= kMaxOpenFetchesInHost))
    refusal = kTooManyOpenInHostText;
  else if (request) {
    request->sent = true;
    request->body = transfer->body = std::make_shared<FetchBody>();
    transfer->body->owner = call.window_label;
    transfer->body_rid = ++r.next;
    r.bodies[transfer->body_rid] = transfer->body;
    ++r.running;
  }
  lock.unlock();
  answer_reads(std::move(settled));
  if (refusal) return call.responder.reject(refusal);
  if (!request) return call.responder.reject("invalid request id");
  transfer->request = request;
  transfer->head_answer = call.responder;
  spawn_blocking<bool>([transfer] { return perform(*transfer), true; },
                       [transfer, rid](JobOutcome<bool> outcome) {
                         {
                           std::lock_guard lock(registry().mutex);
                           registry().requests.erase(rid);
                           --registry().running;
                         }
                         if (!outcome) transfer->head_answer.reject(outcome.error().text());
                       });
}

}  // namespace

void set_fetch_idle_limit(std::chrono::milliseconds limit) {
  g_idle_ms = limit.count();
  registry().swept.notify_all();
}

void set_fetch_transfer_limit(std::chrono::milliseconds limit) { g_transfer_ms = limit.count(); }

FetchLoad fetch_load() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.count_of_unsent(), r.bodies.size(), r.running, r.request_bytes()};
}

bool handle_http_command(std::string_view name, IpcCall& call) {
  if (name == "fetch") return fetch(call), true;
  if (name != "fetch_send" && name != "fetch_read_body" && name != "fetch_cancel" && name != "fetch_cancel_body")
    return false;
  auto rid = rid_arg(call, name);
  if (!rid) return call.responder.reject(rid.error()), true;
  auto& r = registry();
  if (name == "fetch_send") return fetch_send(call, *rid), true;
  if (name == "fetch_cancel") {
    if (auto request = take_owned(r.requests, *rid, call.window_label, true)) {
      request->cancelled = true;
      std::shared_ptr<FetchBody> body;
      {
        std::lock_guard lock(r.mutex);
        body = request->body;
      }
      if (body) answer_read(body, body->drop());
    }
    call.responder.resolve(nullptr);
    return true;
  }
  if (name == "fetch_read_body") {
    auto body = take_owned(r.bodies, *rid, call.window_label, false);
    if (!body) return call.responder.reject("invalid response id"), true;
    read_body(body, *rid, call.responder);
    return true;
  }
  if (auto body = take_owned(r.bodies, *rid, call.window_label, true))  // fetch_cancel_body
    answer_read(body, body->drop());
  call.responder.resolve(nullptr);
  return true;
}

void end_fetches_of(std::string_view owner) {
  std::vector<std::shared_ptr<FetchBody>> bodies;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.requests.begin(); it != r.requests.end();) {
      if (it->second->owner != owner) {
        ++it;
        continue;
      }
      it->second->cancelled = true;
      it = r.requests.erase(it);
    }
    for (auto it = r.bodies.begin(); it != r.bodies.end();) {
      if (it->second->owner != owner) {
        ++it;
        continue;
      }
      bodies.push_back(it->second);
      it = r.bodies.erase(it);
    }
  }
  for (auto& body : bodies) answer_read(body, body->drop());
}

}  // namespace quvo::platform
