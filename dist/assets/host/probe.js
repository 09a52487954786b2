// The online probe: until the backend first answers, the page shows the offline screen and asks
// again with growing pauses, or at once when the window comes back.

export const PROBE_TIMEOUT_MS = 8000;

export function retryDelay(retries) {
  return Math.min(60_000, 5000 * 2 ** retries);
}

export class OnlineProbe {
  #retries = 0;
  #timer = null;
  #running = false;

  // `check(signal)` answers an HTTP status; below 500 counts as online.
  constructor({ check, onOnline, onOffline = () => {}, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) }) {
    Object.assign(this, { check, onOnline, onOffline, setTimer, clearTimer });
    this.online = false;
  }

  async attempt() {
    if (this.online || this.#running) return;
    this.#running = true;
    this.clearTimer(this.#timer);
    this.#timer = null;
    const controller = new AbortController();
    const limit = this.setTimer(() => controller.abort(), PROBE_TIMEOUT_MS);
    let ok = false;
    try {
      ok = (await this.check(controller.signal)) < 500;
    } catch {
      ok = false;
    } finally {
      this.clearTimer(limit);
      this.#running = false;
    }
    if (ok) {
      this.online = true;
      return this.onOnline();
    }
    this.onOffline();
    this.#timer = this.setTimer(() => this.attempt(), retryDelay(this.#retries++));
  }

  // Focus, coming online or becoming visible asks again at once.
  wake() {
    if (!this.online) this.attempt();
  }
}
