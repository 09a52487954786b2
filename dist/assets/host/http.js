// HTTP requests through the host's fetch commands, which keep to the window's allowed addresses.
// The body arrives in parts, read one after another until an empty part ends it. No body is read
// past its limit, and a caller that needs only the status has the body cancelled unread.
import { traceFailure } from "./calls.js";

export const CANCELLED = "Request cancelled";
// The largest body the client reads from the service; none of its answers comes near it.
export const BODY_LIMIT = 16 * 1024 * 1024;
export const tooLargeText = (limit) => `The answer is larger than ${Math.floor(limit / (1024 * 1024)) || 1} MB.`;
const NO_BODY = new Set([101, 103, 204, 205, 304]);

function bytesOf(chunk) {
  if (chunk instanceof Uint8Array) return chunk;
  if (chunk instanceof ArrayBuffer) return new Uint8Array(chunk);
  if (Array.isArray(chunk)) return Uint8Array.from(chunk);
  return new Uint8Array(0);
}

async function bodyBytes(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === "string") return Array.from(new TextEncoder().encode(value));
  return Array.from(bytesOf(value instanceof Uint8Array || value instanceof ArrayBuffer ? value : new Uint8Array(await new Response(value).arrayBuffer())));
}

class HostResponse {
  constructor(head, bytes) {
    this.status = head.status;
    this.statusText = head.statusText ?? "";
    this.url = head.url ?? "";
    this.headers = new Headers(Array.isArray(head.headers) ? head.headers.filter((h) => Array.isArray(h) && h.length === 2) : []);
    this.bytes = bytes;
    this.ok = head.status >= 200 && head.status <= 299;
  }
  text() {
    return new TextDecoder().decode(this.bytes);
  }
  json() {
    return JSON.parse(this.text());
  }
}

// request(url, { method, headers, body, signal, noCache, limit, readBody }) -> HostResponse; an abort
// rejects with an Error whose message is "Request cancelled", a body over `limit` bytes with
// tooLargeText(limit). With `readBody` false the answer has the status and headers only.
export function createHttp(bridge) {
  return async function request(url, { method = "GET", headers = {}, body = null, signal = null, noCache = false,
    limit = BODY_LIMIT, readBody = true } = {}) {
    const cancelled = () => new Error(CANCELLED);
    if (signal?.aborted) throw cancelled();
    const pairs = Object.entries(headers).map(([name, value]) => [name, String(value)]);
    if (noCache) pairs.push(["cache-control", "no-cache"], ["pragma", "no-cache"]);
    const clientConfig = { method, url: String(url), headers: pairs, data: await bodyBytes(body) };
    // A cancel that fails leaves only a transfer the host ends by itself; it is noted, not shown.
    const cancelOnHost = (command, rid) => bridge.invoke(command, { rid }).catch((error) => traceFailure(command, error));
    const rid = await bridge.invoke("plugin:http|fetch", { clientConfig });
    let bodyRid = null;
    let abort = () => {};
    // Every wait on the host ends at once when the request is aborted.
    const stopped = new Promise((_, reject) => {
      abort = () => {
        const [command, id] = bodyRid === null ? ["plugin:http|fetch_cancel", rid] : ["plugin:http|fetch_cancel_body", bodyRid];
        cancelOnHost(command, id);
        reject(cancelled());
      };
    });
    stopped.catch(() => {}); // each wait on it has its own handler; this one only keeps it handled
    const call = (command, args) => Promise.race([bridge.invoke(command, args), stopped]);
    if (signal?.aborted) abort();
    signal?.addEventListener("abort", abort, { once: true });
    try {
      const head = await call("plugin:http|fetch_send", { rid });
      bodyRid = head.rid;
      if (NO_BODY.has(head.status) || !readBody) {
        cancelOnHost("plugin:http|fetch_cancel_body", bodyRid);
        return new HostResponse(head, new Uint8Array(0));
      }
      const parts = [];
      let total = 0;
      for (;;) {
        const part = bytesOf(await call("plugin:http|fetch_read_body", { rid: bodyRid }));
        if (part.length === 0) break;
        total += part.length;
        if (total > limit) {
          cancelOnHost("plugin:http|fetch_cancel_body", bodyRid);
          throw new Error(tooLargeText(limit));
        }
        parts.push(part);
      }
      const bytes = new Uint8Array(total);
      let at = 0;
      for (const p of parts) {
        bytes.set(p, at);
        at += p.length;
      }
      return new HostResponse(head, bytes);
    } finally {
      signal?.removeEventListener("abort", abort);
    }
  };
}
