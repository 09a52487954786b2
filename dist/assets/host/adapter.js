// The host adapter of a main or chat window, built once from AppInfo: its capability flags, the
// subscriptions made before the first window_ready with the queue of paths that arrive before
// the router, the update found early, the one waiting browser sign-in and the chat-to-window map.
import { readDeepLink } from "../lib/deeplink.js";
import { noticePathAllowed } from "../lib/notify.js";
import { HandOff, handOffPath } from "../lib/quickask.js";
import { base64url, randomBytes } from "../lib/text.js";
import { hostCall, traceFailure } from "./calls.js";

export const SIGN_IN_WAIT_MS = 600_000;
export const SIGN_IN_AGAIN = "Sign-in was started again.";
export const SIGN_IN_TIMED_OUT = "Sign-in timed out. Try again.";
export const SIGN_IN_CANCELLED = "Sign-in cancelled.";
// The desktop hands every "morlu:" link to the main window, so a browser sign-in starts there and
// nowhere else: a chat window would wait for a link that never reaches it.
export const SIGN_IN_MAIN_WINDOW = "Sign in from the main Quvo AI window: your browser hands the sign-in back to that window. "
  + "This window follows once you are signed in.";

// A proof key for the exchange (RFC 7636, S256): the verifier, 64 characters of the unreserved set
// from the page's random source, and its challenge, base64url of its SHA-256 without padding.
export async function challengeOf(verifier) {
  const digest = await globalThis.crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

export async function proofKey() {
  const verifier = base64url(randomBytes(48));
  return { verifier, challenge: await challengeOf(verifier) };
}

export function capabilityFlags(info) {
  return {
    files: true, camera: false, scan: false, dictate: false, haptics: false, push: false, share: true,
    nativeApproval: info.nativeApproval === true, node: info.nodeBundled === true, desktopChrome: true,
    updates: info.updatesConfigured === true, localCli: info.os === "macos",
    platform: "desktop", devicePlatform: "desktop",
  };
}

// webUrl without a trailing "/".
export function webBase(info) {
  return String(info.webUrl ?? "").replace(/\/+$/, "");
}

// apiUrl without a trailing "/": the address of the service the page asks.
export function serviceBase(info) {
  return String(info.apiUrl ?? "").replace(/\/+$/, "");
}

export class HostAdapter {
  #queue = [];
  #router = null;
  #signIn = null;
  #completed = null;
  #chats = null;
  #update = null;
  #updateListeners = new Set();

  constructor({ bridge, info, label, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) }) {
    this.bridge = bridge;
    this.info = info;
    this.label = label;
    this.flags = capabilityFlags(info);
    this.handOff = new HandOff();
    this.chatLabels = new Map();
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
  }

  // The subscriptions that must exist before the first window_ready, so events the host held for
  // this page reach them. "update-available" is among them: an update found before the page was
  // ready is kept for the notice.
  subscribe() {
    return Promise.all([
      this.bridge.listen("notice-open", (path) => noticePathAllowed(path) && this.#deliver({ path })),
      this.bridge.listen("deep-link", (text) => this.#deepLink(text)),
      this.bridge.listen("quick-ask", (payload) => this.#quickAsk(payload)),
      this.bridge.listen("update-available", (version) => this.#updateAvailable(version)),
    ]);
  }

  #deliver(item) {
    if (this.#router) this.#router(item);
    else this.#queue.push(item);
  }

  // The router takes the paths: those queued first, in order, then each as it comes.
  takePaths(handler) {
    this.#router = handler;
    for (const item of this.#queue.splice(0)) handler(item);
  }

  #deepLink(text) {
    const action = readDeepLink(text);
    if (!action) return;
    if (action.auth) return this.#finishSignIn(action.auth);
    this.#deliver({ path: action.navigate, event: action.event ?? null });
  }

  #quickAsk(payload) {
    if (!payload || typeof payload.text !== "string") return;
    this.#deliver({ path: handOffPath(payload.text, this.handOff.fresh()) });
  }

  #updateAvailable(version) {
    if (typeof version !== "string") return;
    this.#update = version;
    for (const listener of this.#updateListeners) listener(version);
  }

  // The newest version the host announced, now and as it changes.
  onUpdate(listener) {
    this.#updateListeners.add(listener);
    if (this.#update !== null) listener(this.#update);
    return () => this.#updateListeners.delete(listener);
  }

  // Browser sign-in, in the main window only. Waits for the "auth" link that ends it: only a link
  // carrying the state made for this wait, an exchange or an error, ends it. `startUrlFor` gets the
  // state and the proof key's challenge and answers the provider's start address; `onWaiting` is
  // called once the browser was opened. Answers the link's query; the link's values and the proof
  // key's verifier stay in this page's memory for the callback page (`takeSignIn`). A new sign-in
  // ends the one waiting with SIGN_IN_AGAIN, `cancelSignIn` with SIGN_IN_CANCELLED.
  async browserSignIn(startUrlFor, onWaiting = () => {}) {
    if (this.label !== "main") throw new Error(SIGN_IN_MAIN_WINDOW);
    if (this.#signIn) this.#endSignIn(new Error(SIGN_IN_AGAIN));
    this.#completed = null;
    const wait = { state: base64url(randomBytes(24)), verifier: null };
    const done = new Promise((resolve, reject) => Object.assign(wait, { resolve, reject }));
    done.catch(() => {}); // a wait ended while its start was still under way is answered below
    wait.timer = this.setTimer(() => this.#signIn === wait && this.#endSignIn(new Error(SIGN_IN_TIMED_OUT)), SIGN_IN_WAIT_MS);
    this.#signIn = wait;
    try {
      const { verifier, challenge } = await proofKey();
      wait.verifier = verifier;
      const url = await startUrlFor({ state: wait.state, challenge });
      if (this.#signIn !== wait) return done;
      await hostCall(this.bridge, "open_external", { url });
    } catch (error) {
      if (this.#signIn !== wait) return done;
      this.clearTimer(wait.timer);
      this.#signIn = null;
      throw error;
    }
    if (this.#signIn === wait) onWaiting();
    return done;
  }

  cancelSignIn() {
    if (this.#signIn) this.#endSignIn(new Error(SIGN_IN_CANCELLED));
  }

  #endSignIn(error, query) {
    const wait = this.#signIn;
    this.#signIn = null;
    this.clearTimer(wait.timer);
    if (error) wait.reject(error);
    else wait.resolve(query);
  }

  // An "auth" link ends the waiting sign-in only with its state, whether it brings an exchange or an
  // error; any other link, and any link while nothing waits, changes nothing.
  #finishSignIn(link) {
    const wait = this.#signIn;
    if (!wait?.verifier) return;
    const url = new URL(link);
    const params = url.searchParams;
    if (params.get("state") !== wait.state) return;
    this.#completed = { state: wait.state, verifier: wait.verifier, exchange: params.get("exchange"), error: params.get("error") };
    this.#endSignIn(null, url.search);
  }

  // The sign-in this page's wait ended with, for the callback page whose address carries that link
  // (the same state, exchange and error): { state, verifier, exchange, error }, once; else null.
  takeSignIn(search) {
    const completed = this.#completed;
    const params = new URLSearchParams(search);
    if (!completed || params.get("state") !== completed.state || params.get("exchange") !== completed.exchange
      || params.get("error") !== completed.error) return null;
    this.#completed = null;
    return completed;
  }

  get signInWaiting() {
    return this.#signIn !== null;
  }

  // The map of chats open in windows, kept current from the first call on.
  async chatWindows(onChange = () => {}) {
    const apply = (list) => {
      if (!Array.isArray(list)) return;
      this.chatLabels = new Map(list.filter((e) => typeof e?.chat === "string" && typeof e?.label === "string").map((e) => [e.chat, e.label]));
      onChange(this.chatLabels);
    };
    if (!this.#chats) {
      this.#chats = this.bridge.listen("chat-windows", apply).catch((error) => traceFailure("listening to chat-windows", error));
      apply(await hostCall(this.bridge, "chat_windows"));
    }
    return this.chatLabels;
  }

  openElsewhere(chatId) {
    const label = this.chatLabels.get(chatId);
    return label !== undefined && label !== this.label;
  }
}
