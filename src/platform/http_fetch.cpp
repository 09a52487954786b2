/*
 * Serves the page's fetch commands in steps keyed by numeric ids. fetch checks the URL against the
 * window's scopes and registers an unsent request; fetch_send runs it on a blocking worker and
 * resolves with the status, headers and a second id for the body; fetch_read_body hands the body
 * over once. A shared registry holds requests and bodies under one lock and one counter, and every
 * entry is tied to the window label that made it. The cancel commands drop an entry, and for a
 * request still running they set a flag that its transfer callbacks read to abort.
 */
#include "platform/http_fetch.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/json_args.h"
#include "platform/runtime.h"

namespace quvo::platform {
namespace {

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
  // Atomic because a worker thread's transfer callbacks read it while the IPC thread may set it.
  std::atomic<bool> cancelled{false};
  // Makes a second fetch_send for the same id fail.
  bool sent = false;  // under the registry's lock
};

struct FetchBody {
  std::string owner;
  std::string bytes;
};

struct Registry {
  std::mutex mutex;
  // One counter serves both maps, so a request id and a body id never share a value.
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<FetchRequest>> requests;
  std::map<uint64_t, std::shared_ptr<FetchBody>> bodies;
};

Registry& registry() {
  // Never freed, so no worker that ends during shutdown finds the registry destroyed.
  static auto* r = new Registry();  // lives until the process ends
  return *r;
}

std::string args_error(std::string_view name, std::string_view key, std::string detail) {
  return args_error_text(name, key, detail);
}

std::expected<uint64_t, std::string> rid_arg(const IpcCall& call, std::string_view name) {
  if (call.payload.is_bytes) return std::unexpected(args_error(name, "rid", bytes_payload_detail(name, "rid")));
  const Json* v = find_key(call.payload.json, "rid");
  if (!v) return std::unexpected(args_error(name, "rid", missing_key_detail(name, "rid")));
  // Accepts a non-negative integer of either JSON kind: 5 passes, while -1 and 2.5 are rejected as
  // not a u64.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    return std::unexpected(args_error(name, "rid", invalid_type_detail(*v, "u64")));
  return v->get<uint64_t>();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::pair<std::string*, FetchRequest*>*>(user);
  // Returning 0 makes libcurl abort the transfer with a write error.
  if (out->second->cancelled) return 0;
  out->first->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* lines = static_cast<std::vector<std::string>*>(user);
  // Each line is kept raw, CRLF included, for perform to parse; this covers the status lines of
  // every response, interim ones included.
  lines->emplace_back(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort, which stops a cancelled transfer even while no body
  // bytes arrive.
  return static_cast<FetchRequest*>(user)->cancelled ? 1 : 0;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Only spaces and tabs are stripped at the front: "  text/html\r\n" becomes "text/html".
  return s.substr(i);
}

// Performs the request; redirects are not followed, so every address reached was checked.
std::expected<Json, std::string> perform(const std::shared_ptr<FetchRequest>& request, const std::string& owner) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("out of memory"));
  std::string body;
  std::vector<std::string> header_lines;
  std::pair<std::string*, FetchRequest*> sink{&body, request.get()};
  // The already parsed and checked URL handle is used directly, so libcurl never parses the text a
  // second time.
  curl_easy_setopt(curl, CURLOPT_CURLU, request->url.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty string offers every encoding this libcurl supports and decodes the body, so the page
  // receives decoded bytes.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Only connecting has a limit; once connected, the transfer runs until it ends or is cancelled.
  if (request->connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request->connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request->method.c_str());
  // A HEAD answer has no body, and without NOBODY libcurl would wait for one.
  if (request->method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request->data) {
    // Setting the data makes this a POST, but CUSTOMREQUEST still sends the caller's method verb;
    // the explicit size keeps bytes past a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->data->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->data->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request->headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_lines);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.get());
  // The progress callback is called only when progress is switched on, and cancelling depends on
  // it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // Copied before the cleanup below, since the effective URL string belongs to the handle.
  const std::string final_url = effective ? effective : "";
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked before the curl code, so an aborted transfer reports the cancel and not libcurl's
  // abort error.
  if (request->cancelled) return std::unexpected(std::string("Request cancelled"));
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));

  // Only the last response's header block counts (an interim 100 Continue comes first).
  Json header_list = Json::array();
  std::string status_text;
  for (const auto& raw : header_lines) {
    std::string line = trim(raw);
    // A status line resets the list; its text is whatever follows the second space. "HTTP/1.1 404
    // Not Found" gives "Not Found", while "HTTP/2 200" has no second space and gives "".
    if (line.starts_with("HTTP/")) {
      header_list = Json::array();
      auto sp = line.find(' ');
      auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
      status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      continue;
    }
    auto colon = line.find(':');
    // The blank line ending each block and any line without a colon are skipped; "X-A:  b" becomes
    // ["X-A", "b"].
    if (line.empty() || colon == std::string::npos) continue;
    header_list.push_back(Json::array({line.substr(0, colon), trim(line.substr(colon + 1))}));
  }
  auto stored = std::make_shared<FetchBody>(FetchBody{owner, std::move(body)});
  uint64_t body_rid;
  {
    std::lock_guard lock(registry().mutex);
    // The body gets its own id, owned by the same window, for fetch_read_body to claim later.
    body_rid = ++registry().next;
    registry().bodies[body_rid] = stored;
  }
  return Json{{"status", status}, {"statusText", status_text}, {"url", final_url}, {"headers", header_list},
              {"rid", body_rid}};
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
  // A NUL would cut the text short when it is handed to libcurl as a C string, so such a URL is
  // refused outright.
  if (!request->url || url_text.find('\0') != std::string::npos ||
      curl_url_set(request->url.get(), CURLUPART_URL, url_text.c_str(), 0) != CURLUE_OK)
    return call.responder.reject(url_not_allowed_text(url_text));
  auto target = url_target_of(request->url.get());
  // The check covers the target of the parsed URL, which is exactly what perform later connects
  // to.
  if (!target || !Authority::target_allowed(call.scopes, *target)) return call.responder.reject(url_not_allowed_text(url_text));
  if (const Json* m = find_key(*config, "method"); m && m->is_string()) {
    request->method = m->get<std::string>();
    // The method is upper-cased, so "post" is sent as "POST".
    for (auto& c : request->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (const Json* h = find_key(*config, "headers"); h && h->is_array())
    for (const auto& pair : *h)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        const std::string n = pair[0].get<std::string>(), v = pair[1].get<std::string>();
        // A pair is dropped without error when the name holds CR, LF or a colon or the value holds
        // CR or LF, so no value can add extra header lines.
        if (n.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos)
          request->headers.emplace_back(n, v);
      }
  if (const Json* d = find_key(*config, "data"); d && !d->is_null()) {
    std::string bytes;
    if (d->is_string()) {
      // A string is sent as its bytes, and an array of numbers 0–255 as one byte each ([104, 105]
      // sends "hi"). Any other non-null type sends an empty body.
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
    rid = ++registry().next;
    registry().requests[rid] = request;
  }
  // Nothing is sent yet; the page gets the id to pass to fetch_send.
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

bool handle_http_command(std::string_view name, IpcCall& call) {
  // Returns true for every command this handler answers and false for all other names.
  if (name == "fetch") return fetch(call), true;
  if (name != "fetch_send" && name != "fetch_read_body" && name != "fetch_cancel" && name != "fetch_cancel_body")
    return false;
  auto rid = rid_arg(call, name);
  if (!rid) return call.responder.reject(rid.error()), true;
  auto& r = registry();
  if (name == "fetch_send") {
    // Looked up without erasing, because the request must stay findable by fetch_cancel while it
    // runs.
    auto request = take_owned(r.requests, *rid, call.window_label, false);
    {
      std::lock_guard lock(r.mutex);
      // The check and the flag are set under one lock, so of two concurrent sends only one gets
      // through.
      if (request && request->sent) request = nullptr;
      if (request) request->sent = true;
    }
    if (!request) return call.responder.reject("invalid request id"), true;
    auto responder = call.responder;
    auto owner = call.window_label;
    const uint64_t id = *rid;
    // The worker captures the shared pointer, which keeps the request alive even after
    // fetch_cancel removes it from the map.
    spawn_blocking<std::expected<Json, std::string>>(
        [request, owner] { return perform(request, owner); },
        [responder, id](JobOutcome<std::expected<Json, std::string>> outcome) mutable {
          {
            std::lock_guard lock(registry().mutex);
            // The request id is dropped whether the transfer succeeded or failed; only the body id
            // is left for the page.
            registry().requests.erase(id);
          }
          // The first case is a job that failed to run at all; the second is perform's own error
          // text.
          if (!outcome) return responder.reject(outcome.error().text());
          if (!*outcome) return responder.reject(outcome->error());
          responder.resolve(**outcome);
        });
    return true;
  }
  if (name == "fetch_cancel") {
    // An unknown or foreign id is ignored, and the cancel still resolves.
    if (auto request = take_owned(r.requests, *rid, call.window_label, true)) request->cancelled = true;
    call.responder.resolve(nullptr);
    return true;
  }
  if (name == "fetch_read_body") {
    // Erased on read, so a body can be read only once.
    auto body = take_owned(r.bodies, *rid, call.window_label, true);
    if (!body) return call.responder.reject("invalid response id"), true;
    call.responder.resolve_bytes(std::move(body->bytes));
    return true;
  }
  // Any id other than those above is fetch_cancel_body, which discards a body without reading it.
  take_owned(r.bodies, *rid, call.window_label, true);  // fetch_cancel_body
  call.responder.resolve(nullptr);
  return true;
}

}  // namespace quvo::platform
