// The client's two secret items in the host's store: the key prefix per server, a per-page cache,
// the signed-in state the host learns from each read of the tokens item, and the slow-store notice.
import { base64url, randomBytes } from "./text.js";
import { hostCall } from "../host/calls.js";

export const TOKENS = "pelkin.tokens";
export const DEVICE_KEY = "pelkin.deviceKey";
export const SLOW_AFTER_MS = 4000;

async function sha256Hex(text) {
  const digest = await globalThis.crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

// "pelkin." for the default service; with a chosen server its id (the host's server_id) in between.
export async function keyPrefix(server) {
  if (!server) return "pelkin.";
  const id = (await sha256Hex([server.origin, server.apiUrl, server.edgeUrl].join("\n"))).slice(0, 32);
  return `pelkin.srv.${id}.`;
}

export class SecretStore {
  #cache = new Map();
  #slow = 0;

  // `signal(name, detail)` raises a page event; timers are injectable for tests.
  constructor({ bridge, prefix, signal = () => {}, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) }) {
    this.bridge = bridge;
    this.prefix = prefix;
    this.signal = signal;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
  }

  // Runs one host call, counting it as slow while it takes longer than SLOW_AFTER_MS.
  async #call(command, args) {
    let slow = false;
    const timer = this.setTimer(() => {
      slow = true;
      if (this.#slow++ === 0) this.signal("quvo:keychain-wait", true);
    }, SLOW_AFTER_MS);
    try {
      return await hostCall(this.bridge, command, args);
    } finally {
      this.clearTimer(timer);
      if (slow && --this.#slow === 0) this.signal("quvo:keychain-wait", false);
    }
  }

  #session(signedIn) {
    hostCall(this.bridge, "session_state", { signedIn });
  }

  async get(name) {
    if (name !== TOKENS && this.#cache.has(name)) return this.#cache.get(name);
    const value = await this.#call("secret_get", { key: this.prefix + name });
    const text = typeof value === "string" ? value : null;
    if (name === TOKENS) this.#session(text !== null);
    else this.#cache.set(name, text);
    return text;
  }

  async set(name, value) {
    await this.#call("secret_set", { key: this.prefix + name, value });
    if (name === TOKENS) this.#session(true);
    else this.#cache.set(name, value);
  }

  async delete(name) {
    await this.#call("secret_delete", { key: this.prefix + name });
    if (name === TOKENS) this.#session(false);
    else this.#cache.set(name, null);
  }

  // The tokens item read as { accessToken, refreshToken, deviceId, expiresAt }, or null.
  async tokens() {
    const text = await this.get(TOKENS);
    if (text === null) return null;
    try {
      const tokens = JSON.parse(text);
      return tokens && typeof tokens === "object" ? tokens : null;
    } catch {
      return null;
    }
  }

  // The device signing key, made on first need.
  async deviceKey() {
    const existing = await this.get(DEVICE_KEY);
    if (existing) return existing;
    const key = base64url(randomBytes(32));
    await this.set(DEVICE_KEY, key);
    return key;
  }
}

