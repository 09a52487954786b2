// The factory bridge: one page at a time asks the host for the local bridge and checks it answers.
// Its bearer token stays in the memory of the pages; it is shared over a broadcast channel and
// never written to page storage. A page that opens later asks the channel, and the page holding the
// loop answers with what it knows.
import { hostCall, traceFailure } from "./calls.js";

export const LOCK_NAME = "quvo.factory-bridge";
export const HEALTHY_WAIT_MS = 15_000;

export function missDelay(misses) {
  return Math.min(1000 + 500 * misses, 5000);
}

export class FactoryBridge {
  #stopped = false;
  #running = false;
  #holding = false;
  #channel = null;
  #current = null;
  #listeners = new Set();

  constructor({ bridge, http, origin, locks = globalThis.navigator?.locks, Channel = globalThis.BroadcastChannel,
    sleep = (ms) => new Promise((r) => setTimeout(r, ms)) }) {
    Object.assign(this, { bridge, http, origin, locks, sleep });
    if (Channel) {
      this.#channel = new Channel(LOCK_NAME);
      this.#channel.onmessage = ({ data }) => {
        if (data?.ask === true) {
          if (this.#holding) this.#channel.postMessage({ bridge: this.current });
        } else if (data && "bridge" in data) {
          const found = data.bridge;
          this.current = typeof found?.url === "string" && typeof found?.token === "string" ? { url: found.url, token: found.token } : null;
        }
      };
      this.#channel.postMessage({ ask: true });
    }
  }

  // The bridge the pages know of, or null; a change reaches the listeners of `onChange`.
  get current() {
    return this.#current;
  }

  set current(found) {
    const changed = JSON.stringify(found) !== JSON.stringify(this.#current);
    this.#current = found;
    if (changed) for (const listener of this.#listeners) listener(found);
  }

  // Answers the function that ends the listening.
  onChange(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  start() {
    this.#stopped = false;
    if (this.#running) return;
    this.#running = true;
    const run = () => this.#loop().finally(() => (this.#running = false));
    if (this.locks?.request) this.locks.request(LOCK_NAME, run).catch((error) => {
      this.#running = false;
      traceFailure("the factory bridge's page lock", error);
    });
    else run();
  }

  stop() {
    this.#stopped = true;
  }

  // One round: the bridge when it answers its ping, else null.
  async check() {
    const found = await hostCall(this.bridge, "factory_bridge", { origin: this.origin });
    if (!found || typeof found.url !== "string" || typeof found.token !== "string") return null;
    const url = found.url.replace(/\/$/, "");
    try {
      const ping = await this.http(`${url}/ping`, { noCache: true, readBody: false });
      return ping.ok ? { url, token: found.token } : null;
    } catch (error) {
      traceFailure("the factory bridge's ping", error);
      return null;
    }
  }

  async #loop() {
    this.#holding = true;
    let misses = 0;
    try {
      while (!this.#stopped) {
        const found = await this.check();
        if (JSON.stringify(found) !== JSON.stringify(this.current)) {
          this.current = found;
          this.#channel?.postMessage({ bridge: found });
        }
        await this.sleep(found ? HEALTHY_WAIT_MS : missDelay(misses));
        misses = found ? 0 : misses + 1;
      }
    } finally {
      this.#holding = false;
    }
  }
}
