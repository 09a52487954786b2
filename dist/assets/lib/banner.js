// The node banner: what this computer's connection needs from the user, the pairing it follows,
// and the calls behind its actions. No DOM here; views/banner.js shows it.
import { errorText, minutesSeconds } from "./text.js";
import { hostCall, ShownFailure, traceFailure } from "../host/calls.js";

export const POLL_MS = 5000;
export const ACCOUNT_CHECK_MS = 60_000;
export const RESTART_SETTLE_MS = 2500;
const CONNECTING_TOO_LONG_S = 20;
const NODE_DOWN = ["backoff", "missing", "paused", "stopped"];
const FOLLOWED = ["starting", "code", "approved"];

// "timeout", "network" or null: what the node's last link error reads as.
export function explainLinkError(text) {
  const t = String(text ?? "");
  if (/timed out|timeout|time out/i.test(t)) return "timeout";
  if (/dns|resolve|getaddrinfo|nodename|refused|unreachable|network|offline|no route/i.test(t)) return "network";
  return null;
}

// The node's link to the service is down: a state that is not a fresh start and not linked.
export function linkDown(link) {
  if (!link || typeof link !== "object") return false;
  if (["backoff", "stopped", "revoked"].includes(link.state)) return true;
  return link.state === "connecting" && typeof link.last_error === "string" && link.last_error !== "";
}

// The need, tested in order; null means no banner. `check` is the account check's answer: true,
// false, or null while there is none.
export function bannerNeed({ node, macos = false, state, check, nowSeconds }) {
  if (!node || !state) return null;
  if (state.revoked === true) return { kind: "revoked" };
  if (state.paired && state.reachable) {
    const link = state.link && typeof state.link === "object" ? state.link : null;
    const offline = (why, extra = {}) => ({ kind: "offline", why, explain: explainLinkError(link?.last_error), ...extra });
    if (link?.state === "revoked") return { kind: "revoked" };
    // The person's own emergency stop comes before what the link says: Quvo may not act here at all.
    if (state.stopped === true) return { kind: "paused" };
    if (link?.state === "stopped") return offline("stopped");
    if (link?.state === "backoff")
      return link.next_retry_s > 0 ? offline("retrying", { retryIn: Math.ceil(link.next_retry_s) }) : offline("unreachable");
    if (link?.state === "connecting" && typeof link.since === "number" && nowSeconds - link.since > CONNECTING_TOO_LONG_S)
      return offline("unreachable");
    if (check === false) return { kind: "connect" };
    if (state.approver === "needs_enrolment") return { kind: "enroll" };
    if (state.approver === "mismatch") return { kind: "mismatch" };
    if (macos && state.accessibility === false) return { kind: "access", pane: "accessibility" };
    if (macos && state.screenRecording === false) return { kind: "access", pane: "screen" };
    return null;
  }
  if (state.paired) {
    if (NODE_DOWN.includes(state.helper)) return { kind: "offline", why: "node-down", explain: null };
    return check === false ? { kind: "connect" } : null;
  }
  return { kind: "connect" };
}

// Seconds left on a shown pairing code, as "m:ss", or null once it expired.
export function codeTimeLeft(pairing, nowMs) {
  if (typeof pairing.shownAt !== "number" || typeof pairing.expiresIn !== "number") return null;
  const seconds = Math.ceil((pairing.shownAt + 1000 * pairing.expiresIn - nowMs) / 1000);
  return seconds > 0 ? minutesSeconds(seconds) : null;
}

const FAILED_LINES = {
  expired: "The pairing code expired. Try again.",
  denied: "The pairing was declined.",
  already_paired: "This computer is already paired with an account.",
  upgrade_required: "Connecting more computers needs a plan upgrade.",
};

// What the banner says while it waits, by the action it runs.
const BUSY_LINES = {
  connect: "Connecting this computer…",
  reconnect: "Connecting this computer again…",
  "show-code": "Getting a pairing code…",
  enroll: "Confirming this computer’s approval key…",
  mismatch: "Confirming this computer’s approval key…",
  access: "Opening the permission settings…",
  restart: "Restarting the Quvo helper…",
  resume: "Turning computer control back on…",
};

export function busyLine(banner) {
  const p = banner.pairing;
  if (banner.busy) return BUSY_LINES[banner.busyWith] ?? BUSY_LINES.connect;
  if (p.following && p.code !== null && !p.showCode) return "Approving this computer with your account…";
  return p.showCode ? "Waiting for a pairing code…" : "Waiting for the pairing to finish…";
}

// The banner's controller: polls the host, follows a pairing and runs the actions.
// Its `view` is what the banner shows; `onChange` is called whenever it changed.
export class NodeBanner {
  // `onLinkDown` runs each time the node's link goes down, so the page can ask whether the service
  // itself answers.
  constructor({ bridge, backend, flags, deviceName, quiet = false, signedIn, visible, onChange = () => {},
    openExternal = () => {}, upgradeUrl = "", onLinkDown = () => {}, now = () => Date.now(),
    sleep = (ms) => new Promise((r) => setTimeout(r, ms)) }) {
    Object.assign(this, { bridge, backend, flags, deviceName, quiet, signedIn, visible, onChange, openExternal, upgradeUrl,
      onLinkDown, now, sleep });
    this.computer = null;
    this.check = null;
    this.lastCheckAt = -Infinity;
    this.forceCheck = false;
    this.busy = false;
    this.busyWith = null;
    this.error = null;
    this.notice = null;
    this.dismissed = false;
    this.autoTried = false;
    this.pairing = { following: false, showCode: false, code: null, shownAt: null, expiresIn: null, offers: [] };
  }

  #changed() {
    this.onChange(this);
  }

  need() {
    return bannerNeed({ node: this.flags.node, macos: this.flags.localCli, state: this.computer, check: this.check,
      nowSeconds: this.now() / 1000 });
  }

  // Whether the banner shows at all; in a chat window only while busy or showing a code.
  shown() {
    if (!this.signedIn() || this.dismissed) return false;
    const code = this.pairing.following && this.pairing.code !== null;
    if (this.quiet) return this.busy || code;
    return this.busy || code || this.error !== null || this.notice !== null || this.need() !== null;
  }

  // First look: a pairing already running at page start shows its code.
  async start() {
    const status = await hostCall(this.bridge, "pair_status");
    if (status && FOLLOWED.includes(status.state)) {
      this.pairing.showCode = true;
      await this.onPairing(status);
    }
    await this.poll();
  }

  async readState() {
    const wasDown = linkDown(this.computer?.link);
    this.computer = await hostCall(this.bridge, "computer_state");
    if (!wasDown && linkDown(this.computer?.link)) this.onLinkDown();
    // The notice names who connected this computer; once it is revoked or unpaired, the need shows.
    if (this.notice && (this.computer?.revoked === true || this.computer?.paired === false)) this.notice = null;
    this.#changed();
  }

  async poll() {
    if (!this.signedIn() || !this.visible()) return;
    await this.readState();
    if (this.pairing.following) {
      const status = await hostCall(this.bridge, "pair_status");
      if (status) await this.onPairing(status);
    }
    if (this.forceCheck || this.now() - this.lastCheckAt >= ACCOUNT_CHECK_MS) {
      this.forceCheck = false;
      this.lastCheckAt = this.now();
      this.check = await this.backend.accountCheck(this.computer).catch((error) => {
        traceFailure("the account check", error);
        return null;
      });
      this.#changed();
    }
    await this.#autoConnect();
  }

  // "node-status": read the state again, and check the account on the next poll.
  async onNodeStatus() {
    if (!this.signedIn()) return;
    this.forceCheck = true;
    await this.readState();
  }

  onVisible() {
    this.forceCheck = true;
    return this.poll();
  }

  async #autoConnect() {
    if (this.autoTried || this.quiet || this.busy || this.check === null) return;
    if (this.computer?.autoConnect !== true || this.need()?.kind !== "connect") return;
    this.autoTried = true;
    await this.startPairing({ show: false });
  }

  #fail(error) {
    this.error = error instanceof ShownFailure ? error.text : errorText(error);
  }

  async startPairing({ show, force = false }) {
    this.error = null;
    this.notice = null;
    this.busy = true;
    this.busyWith = show ? "show-code" : force ? "reconnect" : "connect";
    this.pairing = { following: true, showCode: show, code: null, shownAt: null, expiresIn: null, offers: [] };
    this.#changed();
    try {
      await hostCall(this.bridge, "pair_start", force ? { force: true } : {});
    } catch (error) {
      const status = await hostCall(this.bridge, "pair_status");
      // The pairing that runs anyway is another's: its code is shown, never approved from here.
      if (status && FOLLOWED.includes(status.state)) {
        this.pairing.showCode = true;
        await this.onPairing(status);
      }
      else {
        this.pairing.following = false;
        this.#fail(error);
        if (this.error) this.pairing.offers = ["retry"];
      }
    } finally {
      this.busy = false;
      this.#changed();
    }
  }

  async onPairing(status) {
    const p = this.pairing;
    if (!status || typeof status !== "object") return;
    if (FOLLOWED.includes(status.state)) {
      // A pairing another window started is shown here, never approved: its code may be meant for
      // another account.
      if (!p.following) p.showCode = true;
      p.following = true;
      if (status.state === "code" && typeof status.code === "string" && status.code !== p.code) {
        p.code = status.code;
        p.shownAt = status.shownAt;
        p.expiresIn = status.expiresIn;
        if (!p.showCode) {
          this.#changed();
          try {
            await this.backend.approvePairCode(status.code);
          } catch (error) {
            this.error = errorText(error);
            p.following = false;
            p.code = null;
            p.offers = ["retry"];
            hostCall(this.bridge, "pair_cancel");
          }
        }
      }
    } else if (status.state === "failed" && p.following) {
      p.following = false;
      p.code = null;
      this.error = FAILED_LINES[status.reason] ?? (status.message || "Connecting this computer failed.");
      p.offers = status.reason === "upgrade_required" ? ["upgrade"] : status.reason === "already_paired" ? ["reconnect"] : ["retry"];
    } else if ((status.state === "done" || status.state === "cancelled") && p.following) {
      p.following = false;
      p.code = null;
      if (status.approvedBy) this.notice = { approvedBy: status.approvedBy };
      this.#changed();
      await this.readState();
    }
    this.#changed();
  }

  // Connecting this computer from the devices page: a computer already paired is not paired again;
  // one the account revoked is not connected, so it pairs anew.
  async connectThisComputer() {
    await this.readState();
    if (this.computer?.paired === true && this.computer?.revoked !== true) {
      this.error = `This computer is already connected as ${this.computer.name || this.deviceName}.`;
      this.dismissed = false;
      return this.#changed();
    }
    return this.startPairing({ show: false });
  }

  async act(action) {
    const need = this.need();
    this.error = null;
    if (action === "connect") return this.startPairing({ show: false });
    if (action === "show-code") return this.startPairing({ show: true });
    if (action === "reconnect") return this.startPairing({ show: false, force: true });
    // A failed or declined pairing is tried again the way it was started.
    if (action === "retry") return this.startPairing({ show: this.pairing.showCode });
    if (action === "cancel") {
      this.pairing = { ...this.pairing, following: false, code: null };
      this.#changed();
      return hostCall(this.bridge, "pair_cancel");
    }
    if (action === "upgrade") return this.openExternal(this.upgradeUrl);
    if (action === "dismiss") {
      this.dismissed = true;
      return this.#changed();
    }
    if (action === "disconnect") {
      this.notice = null;
      // The disconnect of this notice swallows a failure; the state read next shows the outcome.
      await hostCall(this.bridge, "remove_computer").catch((error) => traceFailure("remove_computer", error));
      return this.readState();
    }
    const calls = { enroll: ["approver_enroll", {}], mismatch: ["approver_enroll", {}], access: ["computer_request_access", { pane: need?.pane }],
      restart: ["node_control", { action: "restart" }], resume: ["computer_resume", {}] };
    if (!calls[action]) return;
    this.busy = true;
    this.busyWith = action;
    this.#changed();
    try {
      await hostCall(this.bridge, ...calls[action]);
      if (action === "restart") await this.sleep(RESTART_SETTLE_MS);
      if (action !== "access") await this.readState();
    } catch (error) {
      this.#fail(error);
    } finally {
      this.busy = false;
      this.#changed();
    }
  }

  // The banner shows again after a connect-computer link or a show-code request.
  wake() {
    this.dismissed = false;
    this.error = null;
    this.#changed();
  }
}
