// The page side of the bridge, injected at document start into the top frame of the app pages; the
// host writes its token over the TOKEN mark below (src/platform/bridge/ipc_script.cpp). Compiled into the
// program as text, and run by node's test runner against a fake page (tests/web/bridge.test.mjs).
//
// The token lives only in this closure and reaches nothing a page script can hook: every built-in the
// bridge uses is captured before any page script runs, and the request it builds for the host is made
// of objects without a prototype, handed to the captured fetch. Frames never receive the bridge.
(() => {
  "use strict";
  if (window.top !== window || location.protocol !== "app:" || location.host !== "localhost") return;
  if (Object.prototype.hasOwnProperty.call(window, "__quvoBridge")) return;
  const TOKEN = "@TOKEN@";
  // Large byte answers come as a ticket whose bytes the bridge's web-process part fetches in one piece,
  // and large raw bodies leave through it. Its functions are taken off the window here, before any
  // page script runs, so only this closure has them.
  let takeParcel = null, giveBytes = null;
  if (typeof window.__quvoTake === "function") {
    takeParcel = window.__quvoTake;
    delete window.__quvoTake;
  }
  if (typeof window.__quvoGive === "function") {
    giveBytes = window.__quvoGive;
    delete window.__quvoGive;
  }
  const apply = Reflect.apply, create = Object.create, keys = Object.keys, freeze = Object.freeze;
  const defineProperty = Object.defineProperty, getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const post = window.fetch, fetchThis = window;
  const stringify = JSON.stringify, parse = JSON.parse, encode = encodeURIComponent, toLower = String.prototype.toLowerCase;
  const U8 = Uint8Array, AB = ArrayBuffer, byteLength = getter(Object.getPrototypeOf(U8.prototype), "byteLength");
  const subarray = U8.prototype.subarray, random = Crypto.prototype.getRandomValues, cryptoThis = crypto;
  const status = getter(Response.prototype, "status"), responseHeaders = getter(Response.prototype, "headers");
  const headerGet = Headers.prototype.get, arrayBuffer = Response.prototype.arrayBuffer, text = Response.prototype.text;
  const startsWith = String.prototype.startsWith, toHex = Number.prototype.toString;
  const P = Promise, then = Promise.prototype.then;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const setAdd = Set.prototype.add, setDelete = Set.prototype.delete, setClear = Set.prototype.clear;
  const setSize = getter(Set.prototype, "size"), setValues = Set.prototype.values, arrayFrom = Array.from;
  const setTimeoutFn = setTimeout;
  const PIECE = 1 << 20;
  const handlers = new Map();
  // Settles once every (un)subscription made so far has been answered; calls wait for it. Those of
  // one event go to the host one after another, in the order the page made them; those of different
  // events go at once, so a page's first subscriptions cost one round trip, not one each.
  let registering = P.resolve();
  const lastOfEvent = new Map();

  function request(path, body, headers) {
    const init = create(null);
    init.method = "POST";
    init.body = body;
    init.headers = headers;
    init.cache = "no-store";
    return apply(post, fetchThis, ["ipc://localhost/" + path, init]);
  }

  function baseHeaders(type) {
    const headers = create(null);
    headers["content-type"] = type;
    headers["x-quvo-token"] = TOKEN;
    return headers;
  }

  function streamId() {
    const bytes = apply(random, cryptoThis, [new U8(16)]);
    let id = "";
    for (let i = 0; i < 16; i++) id += apply(toHex, bytes[i] + 256, [16]).slice(1);
    return id;
  }

  async function answerOf(response) {
    const type = apply(headerGet, apply(responseHeaders, response, []), ["content-type"]) || "";
    const ok = apply(status, response, []) === 200;
    if (ok && apply(startsWith, type, ["application/octet-stream"])) return new U8(await apply(arrayBuffer, response, []));
    if (ok && takeParcel && apply(startsWith, type, ["application/x-quvo-parcel"])) {
      const ticket = await apply(text, response, []);
      return new P((resolve, reject) =>
        takeParcel(TOKEN, ticket, (buffer, why) => buffer ? resolve(new U8(buffer)) : reject(why)));
    }
    const body = await apply(text, response, []);
    let value;
    try { value = body === "" ? null : parse(body); } catch (_) { value = body; }
    if (ok) return value;
    throw value;
  }

  // Raw bytes of more than one piece go through the web-process part, which writes them to the host
  // from the page's own memory as the host reads them; the call names the ticket the host gave for
  // them. Without that part, or when the host refuses, they go in pieces: the call carries the first
  // with the whole length, and each further piece waits until the host has taken the one before. Either
  // way neither side holds the whole body twice.
  async function sendBytes(path, bytes, headers) {
    const view = bytes instanceof U8 ? bytes : new U8(bytes);
    const total = apply(byteLength, view, []);
    headers["x-quvo-length"] = "" + total;
    if (total <= PIECE) return answerOf(await request(path, view, headers));
    if (giveBytes) {
      const ticket = await new P((resolve) => giveBytes(TOKEN, view, (given) => resolve(given)));
      if (ticket) {
        headers["x-quvo-given"] = "" + ticket;
        return answerOf(await request(path, new U8(0), headers));
      }
    }
    const id = streamId();
    headers["x-quvo-stream"] = id;
    const answer = apply(then, request(path, apply(subarray, view, [0, PIECE]), headers), [answerOf]);
    apply(then, answer, [undefined, () => {}]);
    for (let at = PIECE; at < total; at += PIECE) {
      const pieceHeaders = baseHeaders("application/octet-stream");
      pieceHeaders["x-quvo-stream"] = id;
      const piece = await request(".piece", apply(subarray, view, [at, at + PIECE]), pieceHeaders);
      if (apply(status, piece, []) !== 200) break;  // the call ended early; its answer says why
    }
    return answer;
  }

  async function send(command, args, extra) {
    const raw = args instanceof U8 || args instanceof AB;
    const headers = baseHeaders(raw ? "application/octet-stream" : "application/json");
    if (takeParcel) headers["x-quvo-parcel"] = "1";
    if (extra) for (const name of keys(extra)) {
      const lower = apply(toLower, "" + name, []);
      if (!(lower in headers) && lower !== "x-quvo-length" && lower !== "x-quvo-stream" && lower !== "x-quvo-parcel" &&
          lower !== "x-quvo-given")
        headers[lower] = "" + extra[name];
    }
    const path = encode(command);
    if (raw) return sendBytes(path, args, headers);
    return answerOf(await request(path, stringify(args === undefined ? {} : args), headers));
  }

  function invoke(command, args, headers) {
    // Listeners registered before a call are known to the host before the call arrives.
    return apply(then, registering, [() => send(command, args, headers)]);
  }

  function chain(event, command, args) {
    const step = apply(then, apply(mapGet, lastOfEvent, [event]) || P.resolve(), [() => send(command, args)]);
    const settled = apply(then, step, [() => {}, () => {}]);
    apply(mapSet, lastOfEvent, [event, settled]);
    apply(then, settled, [() => {
      if (apply(mapGet, lastOfEvent, [event]) === settled) apply(mapDelete, lastOfEvent, [event]);
    }]);
    registering = apply(then, registering, [() => settled]);
    return step;
  }

  function unlisten(event, handler) {
    const set = apply(mapGet, handlers, [event]);
    if (!set) return P.resolve();
    if (handler === undefined) apply(setClear, set, []); else apply(setDelete, set, [handler]);
    if (apply(setSize, set, []) > 0) return P.resolve();
    apply(mapDelete, handlers, [event]);
    return apply(then, chain(event, "plugin:event|unlisten", { event }), [() => {}]);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return P.reject("a listener must be a function");
    event = "" + event;
    let set = apply(mapGet, handlers, [event]);
    const first = !set;
    if (first) { set = new Set(); apply(mapSet, handlers, [event, set]); }
    apply(setAdd, set, [handler]);
    const step = first ? chain(event, "plugin:event|listen", { event }) : registering;
    return apply(then, step, [() => () => unlisten(event, handler), (error) => {
      apply(setDelete, set, [handler]);
      if (apply(setSize, set, []) === 0 && apply(mapGet, handlers, [event]) === set) apply(mapDelete, handlers, [event]);
      throw error;
    }]);
  }

  function deliver(event, payload) {
    const set = apply(mapGet, handlers, [event]);
    if (!set) return;
    for (const handler of arrayFrom(apply(setValues, set, []))) {
      try { handler(payload); } catch (error) { setTimeoutFn(() => { throw error; }); }
    }
  }

  // fetch() through the host's HTTP client, within the window's fetch scopes. The body streams: the
  // host reads ahead of the page only a little, and each read of the page fetches the next part.
  async function httpFetch(input, init) {
    init = init || {};
    const headers = [];
    new Headers(init.headers || {}).forEach((value, name) => headers.push([name, value]));
    let data = null;
    if (init.body !== undefined && init.body !== null)
      data = Array.from(new U8(await new Response(init.body).arrayBuffer()));
    const method = init.method || "GET";
    const clientConfig = { method, url: String(input), headers, data };
    if (init.connectTimeout) clientConfig.connectTimeout = init.connectTimeout;
    const rid = await invoke("plugin:http|fetch", { clientConfig });
    const abort = () => invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
    if (init.signal) {
      if (init.signal.aborted) { abort(); throw new DOMException("The operation was aborted.", "AbortError"); }
      init.signal.addEventListener("abort", abort, { once: true });
    }
    const head = await invoke("plugin:http|fetch_send", { rid });
    let body = null;
    if (![101, 204, 205, 304].includes(head.status) && String(method).toUpperCase() !== "HEAD") {
      body = new ReadableStream({
        async pull(controller) {
          const part = await invoke("plugin:http|fetch_read_body", { rid: head.rid });
          if (part.length === 0) controller.close(); else controller.enqueue(part);
        },
        cancel() { return invoke("plugin:http|fetch_cancel_body", { rid: head.rid }).catch(() => {}); },
      });
    } else {
      invoke("plugin:http|fetch_cancel_body", { rid: head.rid }).catch(() => {});
    }
    const response = new Response(body, { status: head.status, statusText: head.statusText, headers: head.headers });
    Object.defineProperty(response, "url", { value: head.url });
    return response;
  }

  const bridge = freeze({
    fetch: httpFetch,
    invoke,
    listen,
    unlisten,
    emit: (event, payload) => invoke("plugin:event|emit", { event: "" + event, payload: payload ?? null }),
    emitTo: (target, event, payload) =>
      invoke("plugin:event|emit_to", { target: "" + target, event: "" + event, payload: payload ?? null }),
    startDragging: () => invoke("plugin:window|start_dragging", {}),
    deliver,
  });
  defineProperty(window, "__quvoBridge", { value: bridge, writable: false, configurable: false, enumerable: false });
})();
