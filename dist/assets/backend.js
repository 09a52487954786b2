// Every request the client makes of the service's backend, behind one small interface. The requests
// are those of tests/fixtures/backend-api.md: the online probe, browser sign-in, the account's
// computers and connecting this computer with its pairing code. Where the service offers nothing to
// the desktop app yet (chats, the calendar, reports), each call gives what an account without data
// would see (an empty list, or null for "no answer yet"), or fails with NOT_OFFERED, which the views
// show as it is.

import { traceFailure } from "./host/calls.js";

export const NOT_OFFERED = "The Quvo service does not offer this from the desktop app yet.";
export const UNREACHABLE = "Quvo could not be reached. Check this computer’s network connection and try again.";
export const SIGNED_OUT = "Your sign-in has ended. Sign in again.";
export const EXCHANGE_INVALID = "This sign-in link was already used or is not valid. Sign in again.";
export const EXCHANGE_EXPIRED = "This sign-in link expired. Sign in again.";
// A token this close to its end is refreshed before it is used.
export const REFRESH_AHEAD_MS = 60_000;
const SIGN_OUT_WAIT_MS = 5000;

// A refusal of the service: its code and the sentence for the person.
export class ServiceError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const notOffered = async () => {
  throw new Error(NOT_OFFERED);
};

// The client's own sentence for a refusal that brings none.
function ownLine(status, code) {
  if (code === "exchange_expired") return EXCHANGE_EXPIRED;
  if (code === "exchange_invalid") return EXCHANGE_INVALID;
  if (status === 401) return SIGNED_OUT;
  return `Quvo refused the request (HTTP ${status}).`;
}

// The tokens item made from the service's tokens.
export function tokensItem(answer, nowMs) {
  if (!answer || typeof answer.accessToken !== "string" || typeof answer.refreshToken !== "string")
    throw new Error("Quvo's answer to the sign-in could not be read. Sign in again.");
  const expiresIn = Number.isFinite(answer.expiresIn) ? answer.expiresIn : 3600;
  return { accessToken: answer.accessToken, refreshToken: answer.refreshToken,
    deviceId: typeof answer.deviceId === "string" ? answer.deviceId : null, expiresAt: nowMs + expiresIn * 1000 };
}

// `session.tokens()` reads the tokens item (null when signed out); `session.save(tokens)` writes a
// refreshed one. `lock(name, fn)` runs fn alone across the pages (the page lock facility).
export function createBackend({ http, info, session = {}, now = () => Date.now(),
  lock = (name, fn) => (globalThis.navigator?.locks ? navigator.locks.request(name, fn) : fn()) }) {
  const api = String(info.apiUrl ?? "").replace(/\/+$/, "");

  async function request(method, path, { body = null, token = null, signal = null } = {}) {
    const headers = { accept: "application/json" };
    if (body !== null) headers["content-type"] = "application/json";
    if (token) headers.authorization = `Bearer ${token}`;
    let response;
    try {
      response = await http(`${api}${path}`, { method, headers, body: body === null ? null : JSON.stringify(body), signal });
    } catch (error) {
      throw new ServiceError(0, "network", signal?.aborted ? String(error?.message ?? error) : UNREACHABLE);
    }
    let answer = null;
    try {
      answer = JSON.parse(response.text());
    } catch {
      answer = null;
    }
    if (response.ok) return answer;
    const code = typeof answer?.error === "string" ? answer.error : "failed";
    const known = code === "exchange_expired" || code === "exchange_invalid";
    const message = !known && typeof answer?.message === "string" && answer.message ? answer.message : ownLine(response.status, code);
    throw new ServiceError(response.status, code, message);
  }

  // The access token, refreshed first when it is about to end; one page refreshes at a time and
  // the others then read the item it wrote.
  async function accessToken() {
    const tokens = await session.tokens?.();
    if (!tokens?.accessToken) throw new ServiceError(401, "signed_out", SIGNED_OUT);
    if (!(tokens.expiresAt - now() < REFRESH_AHEAD_MS) || !tokens.refreshToken) return tokens.accessToken;
    return lock("quvo.tokens-refresh", async () => {
      const current = await session.tokens?.();
      if (current?.accessToken && current.expiresAt - now() >= REFRESH_AHEAD_MS) return current.accessToken;
      const fresh = tokensItem(await request("POST", "/v1/auth/refresh", { body: { refreshToken: tokens.refreshToken } }), now());
      await session.save?.(fresh);
      return fresh.accessToken;
    });
  }

  const signedIn = async (method, path, body = null) => request(method, path, { body, token: await accessToken() });

  return {
    // The HTTP status of the service's configuration; its body is never read.
    probe: async (signal) => (await http(`${api}/v1/config`, { signal, noCache: true, readBody: false })).status,
    // The provider's start address for a browser sign-in carrying `state` and the challenge of its
    // proof key (S256).
    async signInStart({ state, challenge, signUp = false }) {
      const answer = await request("POST", "/v1/auth/app/start",
        { body: { state, signUp, codeChallenge: challenge, codeChallengeMethod: "S256" } });
      if (typeof answer?.url !== "string" || !/^https?:\/\//i.test(answer.url))
        throw new Error("Quvo's answer to the sign-in could not be read. Try again.");
      return answer.url;
    },
    // The tokens item for the exchange and state of an "auth" link, proven with the verifier of the
    // proof key whose challenge started that sign-in.
    async finishSignIn({ exchange, state, verifier }) {
      const answer = await request("POST", "/v1/auth/exchange", { body: { exchange, state, codeVerifier: verifier } });
      return tokensItem(answer, now());
    },
    // Tells the service that these tokens are done with; a failure leaves them to expire.
    async signOut() {
      const tokens = await session.tokens?.().catch(() => null);
      if (!tokens?.accessToken) return;
      await request("POST", "/v1/auth/signout", { token: tokens.accessToken, signal: AbortSignal.timeout(SIGN_OUT_WAIT_MS) })
        .catch((error) => traceFailure("the sign-out request", error));
    },
    chats: async () => [],
    chatTitle: async () => null,
    sendMessage: notOffered,
    helperRequests: async () => [],
    answerHelperRequest: notOffered,
    calendarEvents: async () => [],
    // Whether the account knows this computer: true, false, or null while there is no answer. With
    // a device id the account's list must hold it unrevoked; without one, the account's "computers"
    // connection must be connected.
    async accountCheck(computer) {
      try {
        if (typeof computer?.deviceId === "string" && computer.deviceId) {
          const { devices } = await signedIn("GET", "/v1/devices");
          return Array.isArray(devices) && devices.some((d) => d?.id === computer.deviceId && d.revoked !== true);
        }
        const { connections } = await signedIn("GET", "/v1/connections");
        return Array.isArray(connections) && connections.some((c) => c?.id === "computers" && c.status === "connected");
      } catch {
        return null;
      }
    },
    // The signed-in account's e-mail address, or null when the answer names none.
    async account() {
      const me = await signedIn("GET", "/v1/me");
      return typeof me?.email === "string" && me.email ? me.email : null;
    },
    // The account's computers, newest first: { id, nodeId, name, revoked, linked }.
    async devices() {
      const { devices } = await signedIn("GET", "/v1/devices");
      if (!Array.isArray(devices)) return [];
      return devices.filter((d) => d && typeof d.id === "string")
        .sort((a, b) => (b.approvedAt ?? 0) - (a.approvedAt ?? 0))
        .map((d) => ({ id: d.id, nodeId: d.id, name: typeof d.name === "string" && d.name ? d.name : "A computer",
          revoked: d.revoked === true, linked: d.linked === true }));
    },
    // The signed-in account approves the computer that shows `code` (this one, or another).
    approvePairCode: (code) => signedIn("POST", "/v1/nodes/pair/approve", { code }),
    approveDevice: (code) => signedIn("POST", "/v1/nodes/pair/approve", { code }),
    connections: async () => [],
    completeConnection: notOffered,
    sendReport: notOffered,
  };
}
