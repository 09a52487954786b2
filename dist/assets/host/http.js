// HTTP requests through the host's fetch commands, which keep to the window's allowed addresses.
// The body arrives in parts, read one after another until an empty part ends it.

export const CANCELLED = "Request cancelled";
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

// request(url, { method, headers, body, signal, noCache }) -> HostResponse; an abort rejects with
// an Error whose message is "Request cancelled".
export function createHttp(bridge) {
  return async function request(url, { method = "GET", headers = {}, body = null, signal = null, noCache = false } = {}) {
    const cancelled = () => new Error(CANCELLED);
    if (signal?.aborted) throw cancelled();
    const pairs = Object.entries(headers).map(([name, value]) => [name, String(value)]);
    if (noCache) pairs.push(["cache-control", "no-cache"], ["pragma", "no-cache"]);
    const clientConfig = { method, url: String(url), headers: pairs, data: await bodyBytes(body) };
    const rid = await bridge.invoke("plugin:http|fetch", { clientConfig });
    let bodyRid = null;
    let abort = () => {};
    // Every wait on the host ends at once when the request is aborted.
    const stopped = new Promise((_, reject) => {
      abort = () => {
        const [command, id] = bodyRid === null ? ["plugin:http|fetch_cancel", rid] : ["plugin:http|fetch_cancel_body", bodyRid];
        bridge.invoke(command, { rid: id }).catch(() => {});
        reject(cancelled());
      };
    });
    stopped.catch(() => {});
    const call = (command, args) => Promise.race([bridge.invoke(command, args), stopped]);
    if (signal?.aborted) abort();
    signal?.addEventListener("abort", abort, { once: true });
    try {
      const head = await call("plugin:http|fetch_send", { rid });
      bodyRid = head.rid;
      if (NO_BODY.has(head.status)) {
        bridge.invoke("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
        return new HostResponse(head, new Uint8Array(0));
      }
      const parts = [];
      for (;;) {
        const part = bytesOf(await call("plugin:http|fetch_read_body", { rid: bodyRid }));
        if (part.length === 0) break;
        parts.push(part);
      }
      const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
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
