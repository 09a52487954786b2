// The online probe: until the backend first answers, the page shows the offline screen and asks
// again with growing pauses, or at once when the window comes back. Once it answered, the page asks
// again only when something says the service went away (`recheck`); a failure then brings the
// offline state back until the service answers again.

export const PROBE_TIMEOUT_MS = 8000;

export function retryDelay(retries) {
  return Math.min(60_000, 5000 * 2 ** retries);
}

export class OnlineProbe {
  #retries = 0;
  #timer = null;
  #running = false;

  // `check(signal)` answers an HTTP status; below 500 counts as online. `onOnline(again)` runs at
  // each answer after the offline state, with `again` false only for the first one.
  constructor({ check, onOnline, onOffline = () => {}, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) }) {
    Object.assign(this, { check, onOnline, onOffline, setTimer, clearTimer });
    this.online = false;
    this.answered = false;
  }

  async attempt() {
    if (this.online || this.#running) return;
    this.#running = true;
    this.clearTimer(this.#timer);
    this.#timer = null;
    const ok = await this.#ask();
    if (ok) {
      this.online = true;
      this.#retries = 0;
      const again = this.answered;
      this.answered = true;
      return this.onOnline(again);
    }
    this.onOffline();
    this.#timer = this.setTimer(() => this.attempt(), retryDelay(this.#retries++));
  }

  async #ask() {
    const controller = new AbortController();
    const limit = this.setTimer(() => controller.abort(), PROBE_TIMEOUT_MS);
    try {
      return (await this.check(controller.signal)) < 500;
    } catch {
      return false;
    } finally {
      this.clearTimer(limit);
      this.#running = false;
    }
  }

  // Focus, coming online or becoming visible asks again at once.
  wake() {
    return this.online ? undefined : this.attempt();
  }

  // After an answer: asks once more; when the service does not answer, the offline state is back
  // and the retries run as before the first answer.
  async recheck() {
    if (!this.online || this.#running) return;
    this.#running = true;
    if (await this.#ask()) return;
    this.online = false;
    this.onOffline();
    this.#timer = this.setTimer(() => this.attempt(), retryDelay(this.#retries++));
  }
}
