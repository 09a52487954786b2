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

  // Waits for the "auth" link that ends a browser sign-in started here. Only a link carrying the
  // state value made for this wait completes it. Answers the link's query.
  async browserSignIn(startUrlFor) {
    if (this.#signIn) this.#endSignIn(new Error(SIGN_IN_AGAIN));
    const state = base64url(randomBytes(24));
    const wait = {};
    const done = new Promise((resolve, reject) => Object.assign(wait, { resolve, reject }));
    wait.state = state;
    wait.timer = this.setTimer(() => this.#signIn === wait && this.#endSignIn(new Error(SIGN_IN_TIMED_OUT)), SIGN_IN_WAIT_MS);
    this.#signIn = wait;
    try {
      const url = await startUrlFor(state);
      await hostCall(this.bridge, "open_external", { url });
    } catch (error) {
      if (this.#signIn === wait) {
        this.clearTimer(wait.timer);
        this.#signIn = null;
      }
      throw error;
    }
    return done;
  }

  #endSignIn(error, query) {
    const wait = this.#signIn;
    this.#signIn = null;
    this.clearTimer(wait.timer);
    if (error) wait.reject(error);
    else wait.resolve(query);
  }

  // An error link that carries no state ends the wait too: some providers drop the state when they
  // fail, and an error can sign nobody in, so the person sees the failure at once.
  #finishSignIn(link) {
    if (!this.#signIn) return;
    const query = new URL(link).search;
    const params = new URLSearchParams(query);
    const state = params.get("state");
    if (state !== this.#signIn.state && !(state === null && params.has("error") && !params.has("exchange"))) return;
    this.#endSignIn(null, query);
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
