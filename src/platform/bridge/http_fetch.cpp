#include "platform/bridge/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/base/runtime.h"
#include "platform/base/text.h"
#include "platform/bridge/json_args.h"

namespace quvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_idle_ms{kFetchIdleLimit.count()};
Clock::duration idle_limit() { return std::chrono::milliseconds(g_idle_ms.load()); }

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
  long connect_timeout_ms = 0;
  std::atomic<bool> cancelled{false};
  Clock::time_point made = Clock::now();
  bool sent = false;                       // under the registry's lock
  std::shared_ptr<struct FetchBody> body;  // once sent
};

// The body of one response as the page reads it: the transfer stays at most kReadAhead bytes ahead
// of the page's reads, and pauses there until the page reads on.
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
  Clock::time_point touched = Clock::now();  // the head sent, or a part last asked for
  int readers = 0;                           // reads waiting for a part

  // Until the head is sent the page cannot read, and the transfer's own deadlines apply; a transfer
  // that ended without a head leaves the page nothing to read.
  bool idle(Clock::time_point now) {
    std::lock_guard lock(mutex);
    return dropped || (ended && !answered) || (answered && readers == 0 && now - touched > idle_limit());
  }

  void drop() {
    std::lock_guard lock(mutex);
    dropped = true;
    buffered.clear();
    changed.notify_all();
  }
};

constexpr std::size_t kReadAhead = 4u << 20;

struct Registry {
  std::mutex mutex;
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<FetchRequest>> requests;
  std::map<uint64_t, std::shared_ptr<FetchBody>> bodies;

  // Lets go of requests left unsent and bodies left unread past the idle limit; under the lock.
  void sweep() {
    const auto now = Clock::now();
    std::erase_if(requests, [&](const auto& entry) {
      FetchRequest& r = *entry.second;
      if (r.sent || now - r.made <= idle_limit()) return false;
      r.cancelled = true;
      return true;
    });
    std::erase_if(bodies, [&](const auto& entry) {
      if (!entry.second->idle(now)) return false;
      entry.second->drop();
      return true;
    });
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
};

Registry& registry() {
  static auto* r = new Registry();  // lives until the process ends
  return *r;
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
  const bool room = body.changed.wait_for(lock, idle_limit(), [&] {
    return body.buffered.size() + body.handed < kReadAhead || body.dropped || t.request->cancelled;
  });
  if (!room) {
    // The page no longer reads: the body and its thread are let go.
    body.failure = kNotReadText;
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
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.request->cancelled || t.body->dropped ? 1 : 0;
}

// Performs the request on a blocking-pool thread: answers fetch_send once the head is complete, then
// feeds the body as the page reads it. Redirects are not followed, so every address reached was
// checked.
void perform(Transfer& t) {
  FetchRequest& request = *t.request;
  CURL* curl = curl_easy_init();
  if (!curl) return t.head_answer.reject("out of memory");
  t.curl = curl;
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
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  std::string failure;
  if (request.cancelled) failure = "Request cancelled";
  else if (rc != CURLE_OK) failure = curl_easy_strerror(rc);
  if (!t.head_sent && failure.empty()) send_head(t);  // a body-less answer
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  t.curl = nullptr;
  if (!t.head_sent) t.head_answer.reject(failure);
  FetchBody& body = *t.body;
  std::lock_guard lock(body.mutex);
  body.ended = true;
  if (body.failure.empty() && !body.dropped) body.failure = failure;
  body.changed.notify_all();
}

// The next part of a body, waiting for it on the blocking pool: the bytes received since the last
// read, empty at the end, or why the transfer ended early.
std::expected<std::string, std::string> read_body_part(FetchBody& body) {
  std::unique_lock lock(body.mutex);
  ++body.readers;
  body.changed.wait(lock, [&] { return !body.buffered.empty() || body.ended || body.dropped; });
  --body.readers;
  body.touched = Clock::now();
  if (!body.buffered.empty()) {
    std::string part = std::move(body.buffered);
    body.buffered.clear();
    body.changed.notify_all();
    return part;
  }
  if (!body.failure.empty()) return std::unexpected(body.failure);
  return std::string();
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
  uint64_t rid;
  {
    std::lock_guard lock(registry().mutex);
    registry().sweep();
    if (registry().count_of(registry().requests, request->owner, /*unsent_only=*/true) >= kMaxUnsentFetches)
      return call.responder.reject(kTooManyUnsentText);
    rid = ++registry().next;
    registry().requests[rid] = request;
  }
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

}  // namespace

void set_fetch_idle_limit(std::chrono::milliseconds limit) { g_idle_ms = limit.count(); }

bool handle_http_command(std::string_view name, IpcCall& call) {
  if (name == "fetch") return fetch(call), true;
  if (name != "fetch_send" && name != "fetch_read_body" && name != "fetch_cancel" && name != "fetch_cancel_body")
    return false;
  auto rid = rid_arg(call, name);
  if (!rid) return call.responder.reject(rid.error()), true;
  auto& r = registry();
  if (name == "fetch_send") {
    auto request = take_owned(r.requests, *rid, call.window_label, false);
    auto transfer = std::make_shared<Transfer>();
    {
      std::lock_guard lock(r.mutex);
      if (request && request->sent) request = nullptr;
      r.sweep();
      if (request && request->cancelled) request = nullptr;
      if (request && r.count_of(r.bodies, call.window_label) >= kMaxOpenFetches)
        return call.responder.reject(kTooManyOpenText), true;
      if (request) {
        request->sent = true;
        request->body = transfer->body = std::make_shared<FetchBody>();
        transfer->body->owner = call.window_label;
        transfer->body_rid = ++r.next;
        r.bodies[transfer->body_rid] = transfer->body;
      }
    }
    if (!request) return call.responder.reject("invalid request id"), true;
    transfer->request = request;
    transfer->head_answer = call.responder;
    const uint64_t id = *rid;
    spawn_blocking<bool>([transfer] { return perform(*transfer), true; },
                         [transfer, id](JobOutcome<bool> outcome) {
                           {
                             std::lock_guard lock(registry().mutex);
                             registry().requests.erase(id);
                           }
                           if (!outcome) transfer->head_answer.reject(outcome.error().text());
                         });
    return true;
  }
  if (name == "fetch_cancel") {
    if (auto request = take_owned(r.requests, *rid, call.window_label, true)) {
      request->cancelled = true;
      std::shared_ptr<FetchBody> body;
      {
        std::lock_guard lock(r.mutex);
        body = request->body;
      }
      if (body) body->drop();
    }
    call.responder.resolve(nullptr);
    return true;
  }
  if (name == "fetch_read_body") {
    auto body = take_owned(r.bodies, *rid, call.window_label, false);
    if (!body) return call.responder.reject("invalid response id"), true;
    auto responder = call.responder;
    const uint64_t id = *rid;
    spawn_blocking<std::expected<std::string, std::string>>(
        [body] { return read_body_part(*body); },
        [responder, id, body](JobOutcome<std::expected<std::string, std::string>> outcome) mutable {
          const bool last = !outcome || !*outcome || (*outcome)->empty();
          if (last) {
            std::lock_guard lock(registry().mutex);
            registry().bodies.erase(id);
          }
          if (!outcome) return responder.reject(outcome.error().text());
          if (!*outcome) return responder.reject(outcome->error());
          // A part the page has not taken yet still counts as read ahead.
          const std::uint64_t size = (*outcome)->size();
          {
            std::lock_guard lock(body->mutex);
            body->handed += size;
          }
          responder.hold_until_taken(std::shared_ptr<void>(body.get(), [body, size](void*) {
            std::lock_guard lock(body->mutex);
            body->handed -= size;
            body->changed.notify_all();
          }));
          responder.resolve_bytes(std::move(**outcome));
        });
    return true;
  }
  if (auto body = take_owned(r.bodies, *rid, call.window_label, true)) body->drop();  // fetch_cancel_body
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
  for (auto& body : bodies) body->drop();
}

}  // namespace quvo::platform
