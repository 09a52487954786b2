// The page side of the bridge, injected at document start into the top frame of the app pages.
#include <string>

#include "platform/ipc.h"

namespace quvo::platform {
namespace {

// The token lives only in this closure; page scripts reach the host through the frozen bridge
// object, and frames never receive it. fetch and JSON are captured before any page script runs.
constexpr const char* kBridgeSource = R"js((() => {
  "use strict";
  if (window.top !== window || location.protocol !== "app:" || location.host !== "localhost") return;
  if (Object.prototype.hasOwnProperty.call(window, "__quvoBridge")) return;
  const TOKEN = "@TOKEN@";
  const post = window.fetch.bind(window);
  const stringify = JSON.stringify, parse = JSON.parse;
  const U8 = Uint8Array, AB = ArrayBuffer;
  const handlers = new Map();
  let registering = Promise.resolve();

  async function send(command, args, extra) {
    const headers = {};
    if (extra) for (const name of Object.keys(extra)) headers[String(name).toLowerCase()] = String(extra[name]);
    let body;
    if (args instanceof U8 || args instanceof AB) {
      body = args;
      headers["content-type"] = "application/octet-stream";
    } else {
      body = stringify(args === undefined ? {} : args);
      headers["content-type"] = "application/json";
    }
    headers["x-quvo-token"] = TOKEN;
    const response = await post("ipc://localhost/" + encodeURIComponent(command),
                                { method: "POST", body, headers, cache: "no-store" });
    const type = response.headers.get("content-type") || "";
    if (response.status === 200 && type.startsWith("application/octet-stream"))
      return new U8(await response.arrayBuffer());
    const text = await response.text();
    let value;
    try { value = text === "" ? null : parse(text); } catch (_) { value = text; }
    if (response.status === 200) return value;
    throw value;
  }

  function invoke(command, args, headers) {
    // Listeners registered before a call are known to the host before the call arrives.
    return registering.then(() => send(command, args, headers));
  }

  function chain(command, args) {
    const step = registering.then(() => send(command, args));
    registering = step.then(() => {}, () => {});
    return step;
  }

  function unlisten(event, handler) {
    const set = handlers.get(event);
    if (!set) return Promise.resolve();
    if (handler === undefined) set.clear(); else set.delete(handler);
    if (set.size > 0) return Promise.resolve();
    handlers.delete(event);
    return chain("plugin:event|unlisten", { event }).then(() => {});
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("a listener must be a function");
    event = String(event);
    let set = handlers.get(event);
    const first = !set;
    if (first) { set = new Set(); handlers.set(event, set); }
    set.add(handler);
    const step = first ? chain("plugin:event|listen", { event }) : registering;
    return step.then(() => () => unlisten(event, handler), (error) => {
      set.delete(handler);
      if (set.size === 0 && handlers.get(event) === set) handlers.delete(event);
      throw error;
    });
  }

  function deliver(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  }

  // fetch() through the host's HTTP client, within the window's fetch scopes.
  async function httpFetch(input, init) {
    init = init || {};
    const headers = [];
    new Headers(init.headers || {}).forEach((value, name) => headers.push([name, value]));
    let data = null;
    if (init.body !== undefined && init.body !== null)
      data = Array.from(new U8(await new Response(init.body).arrayBuffer()));
    const clientConfig = { method: init.method || "GET", url: String(input), headers, data };
    if (init.connectTimeout) clientConfig.connectTimeout = init.connectTimeout;
    const rid = await invoke("plugin:http|fetch", { clientConfig });
    const abort = () => invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
    if (init.signal) {
      if (init.signal.aborted) { abort(); throw new DOMException("The operation was aborted.", "AbortError"); }
      init.signal.addEventListener("abort", abort, { once: true });
    }
    const head = await invoke("plugin:http|fetch_send", { rid });
    const body = await invoke("plugin:http|fetch_read_body", { rid: head.rid });
    const empty = [101, 204, 205, 304].includes(head.status) || body.length === 0;
    const response = new Response(empty ? null : body,
                                  { status: head.status, statusText: head.statusText, headers: head.headers });
    Object.defineProperty(response, "url", { value: head.url });
    return response;
  }

  const bridge = Object.freeze({
    fetch: httpFetch,
    invoke,
    listen,
    unlisten,
    emit: (event, payload) => invoke("plugin:event|emit", { event: String(event), payload: payload ?? null }),
    emitTo: (target, event, payload) =>
      invoke("plugin:event|emit_to", { target: String(target), event: String(event), payload: payload ?? null }),
    startDragging: () => invoke("plugin:window|start_dragging", {}),
    deliver,
  });
  Object.defineProperty(window, "__quvoBridge", { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view token) {
  // In the script, a 200 answer of type octet-stream becomes a Uint8Array. Other text is parsed as
  // JSON: empty text gives null and text that does not parse stays a string. Any status other than
  // 200 throws that value, so a Responder rejection reaches the page as a thrown value.
  std::string source = kBridgeSource;
  // The script chains listen and unlisten calls through registering, and each invoke waits for
  // that chain. As a result, the host's listening set already holds an event when a later call
  // that may emit it arrives. A failed listen takes its handler out again.
  const std::string mark = "@TOKEN@";
  // Only the first mark is replaced. The source holds it once, inside the TOKEN string literal,
  // and a token from random_token is hex digits only, so it needs no escaping there.
  source.replace(source.find(mark), mark.size(), std::string(token));
  // httpFetch makes three host calls in order: fetch for a request id, fetch_send for status and
  // headers, and fetch_read_body for the bytes. It sends fetch_cancel when its AbortSignal fires.
  // Status 101, 204, 205 or 304, or an empty body, gives a Response with no body.
  return source;
}

}  // namespace quvo::platform
