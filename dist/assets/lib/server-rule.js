// The server switch's rules: which typed addresses may be asked, and whether a discovery answer
// describes a server of this service whose addresses may be used.
import { charCount, firstChars } from "./text.js";

export const SERVICE_DOMAIN = "morlu.ai";
const LONGEST_ADDRESS = 300;
const LONGEST_ANSWER = 16384;
const LABEL = /^[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?$/;
const IPV6 = /^\[[0-9a-f:]{2,39}\]$/;
const PATH = /^[A-Za-z0-9._~/-]*$/;

// The four numbers of a dotted IPv4 address without leading zeros, or null.
function ipv4(host) {
  const parts = host.split(".");
  if (parts.length !== 4 || !parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255)) return null;
  return parts.map(Number);
}

export function isLoopbackHost(host) {
  if (host === "localhost" || host.endsWith(".localhost") || host === "[::1]") return true;
  return ipv4(host)?.[0] === 127;
}

export function isPrivateHost(host) {
  const ip = ipv4(host);
  if (ip) return ip[0] === 10 || (ip[0] === 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] === 192 && ip[1] === 168);
  return /^\[(fc|fd|fe[89ab])/.test(host);
}

function onServiceDomain(host) {
  return host === SERVICE_DOMAIN || host.endsWith("." + SERVICE_DOMAIN);
}

function hostAllowed(host) {
  if (IPV6.test(host)) return true;
  if (host.length > 253) return false;
  const labels = host.split(".");
  if (!labels.every((label) => LABEL.test(label))) return false;
  const last = labels.at(-1);
  if (/^\d+$/.test(last) || /^0x[0-9a-f]*$/.test(last)) return ipv4(host) !== null;
  return true;
}

// The parts of an address that passes the rule, lower-cased scheme and host; null when refused.
// The parts also read back unchanged through the URL parser, as the host requires.
export function addressRule(text) {
  if (typeof text !== "string" || text.length > LONGEST_ADDRESS) return null;
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/(\[[^\]/]*\]|[^/:]*)(?::(\d{1,5}))?(\/.*)?$/.exec(text);
  if (!m) return null;
  const scheme = m[1].toLowerCase(), host = m[2].toLowerCase(), path = m[4] ?? "";
  if (scheme !== "http" && scheme !== "https") return null;
  if (!hostAllowed(host) || onServiceDomain(host)) return null;
  const port = m[3] === undefined ? null : Number(m[3]);
  if (port !== null && (port < 1 || port > 65535)) return null;
  if (!PATH.test(path) || path.split("/").some((segment) => segment === "." || segment === "..")) return null;
  if (scheme === "http" && !isLoopbackHost(host) && !isPrivateHost(host)) return null;
  const defaultPort = scheme === "https" ? 443 : 80;
  const authority = port === null || port === defaultPort ? host : `${host}:${port}`;
  const origin = `${scheme}://${authority}`;
  try {
    if (new URL(origin).origin !== origin) return null;
  } catch {
    return null;
  }
  return { scheme, host, port, path, origin, base: origin + path.replace(/\/+$/, "") };
}

// The origin to ask for a typed address, or null when it is refused.
export function typedServerOrigin(typed) {
  let text = String(typed ?? "").trim();
  if (text === "") return null;
  if (!/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text)) {
    const host = (/^(\[[^\]]*\]|[^/:]*)/.exec(text)?.[1] ?? "").toLowerCase();
    text = (isLoopbackHost(host) || isPrivateHost(host) ? "http://" : "https://") + text;
  }
  return addressRule(text)?.origin ?? null;
}

const ENDPOINT_SCHEMES = { apiUrl: ["https", "http"], edgeUrl: ["wss", "ws", "https", "http"], webUrl: ["https", "http"] };

// One endpoint of an answer as the base URL to use, or null when it may not be used under `origin`.
function endpoint(value, key, origin) {
  if (typeof value !== "string") return null;
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(value)?.[1].toLowerCase();
  if (!scheme || !ENDPOINT_SCHEMES[key].includes(scheme)) return null;
  const asHttp = value.replace(/^[^:]*/, scheme === "ws" ? "http" : scheme === "wss" ? "https" : scheme);
  const url = addressRule(asHttp);
  if (!url) return null;
  const loopback = isLoopbackHost(url.host), local = loopback || isPrivateHost(url.host);
  const originLoopback = isLoopbackHost(origin.host), originLocal = originLoopback || isPrivateHost(origin.host);
  if (url.scheme === "http" && (origin.scheme !== "http" || !local)) return null;
  if (loopback && !originLoopback) return null;
  if (local && !originLocal) return null;
  return url;
}

// Judges a discovery answer for `originText`: { ok: true, server, edition, version, needsSetup,
// foreignHosts } or { ok: false, reason: "unreachable" | "redirect" | "not-a-server" | "bad-addresses" }.
export function judgeDiscovery(originText, answer) {
  const origin = addressRule(originText);
  const status = answer?.status;
  if (!origin || typeof status !== "number" || status < 200 || status > 599) return { ok: false, reason: "unreachable" };
  if (status >= 300 && status <= 399) return { ok: false, reason: "redirect" };
  if (status > 299) return { ok: false, reason: status >= 500 ? "unreachable" : "not-a-server" };
  const body = answer.body;
  if (typeof body !== "string" || charCount(body) > LONGEST_ANSWER) return { ok: false, reason: "not-a-server" };
  let doc;
  try {
    doc = JSON.parse(body);
  } catch {
    return { ok: false, reason: "not-a-server" };
  }
  if (!doc || typeof doc !== "object" || doc.service !== "quvo" || !["cloud", "self-hosted"].includes(doc.edition))
    return { ok: false, reason: "not-a-server" };
  const urls = {};
  for (const key of Object.keys(ENDPOINT_SCHEMES)) {
    const url = endpoint(doc[key], key, origin);
    if (!url) return { ok: false, reason: "bad-addresses" };
    urls[key] = url;
  }
  const own = (host) => host === origin.host || host.endsWith("." + origin.host);
  const foreignHosts = [...new Set(Object.values(urls).map((u) => u.host).filter((h) => !own(h)))];
  return {
    ok: true,
    server: { origin: origin.origin, apiUrl: urls.apiUrl.base, edgeUrl: urls.edgeUrl.base, webUrl: urls.webUrl.base },
    edition: doc.edition,
    version: typeof doc.version === "string" ? firstChars(doc.version, 40) : "",
    needsSetup: doc.needsSetup === true,
    foreignHosts,
  };
}

export const DISCOVERY_TEXTS = {
  unreachable: "That server could not be reached.",
  redirect: "That address redirects elsewhere. Enter the server's own address.",
  "not-a-server": "That address is not a Quvo server.",
  "bad-addresses": "That server gave addresses this app may not use.",
  refused: "Enter a web address, such as https://quvo.example.com.",
};
