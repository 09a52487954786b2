// The node banner above the application: this computer's connection and its pairing.
import { h, update } from "../dom.js";
import { busyLine, codeTimeLeft } from "../lib/banner.js";
import { pairCodeDetails, linkErrorDetail } from "./pair-code.js";

const EXPLAIN = { timeout: "The connection timed out.", network: "Check this computer’s network connection." };

function message(need) {
  switch (need.kind) {
    case "revoked": return ["This computer was disconnected from your account.", [["connect", "Connect again"]]];
    case "connect": return ["Connect this computer to let Quvo work on it.", [["connect", "Connect"], ["show-code", "Use a code"]]];
    case "enroll":
    case "mismatch": return ["Confirm this computer’s approval key.", [[need.kind, "Confirm"]]];
    case "access": return ["Quvo needs a permission on this computer.", [["access", "Open settings"]]];
    case "paused": return ["Computer control is stopped: Quvo can’t act on this computer until you turn it back on.",
      [["resume", "Turn it back on"]]];
    default: {
      const why = {
        stopped: "This computer’s connection to Quvo is stopped.",
        retrying: `This computer is offline. Trying again in ${need.retryIn} s.`,
        unreachable: "This computer can’t reach Quvo.",
        "node-down": "The Quvo helper on this computer is not running.",
      }[need.why];
      return [[why, EXPLAIN[need.explain]].filter(Boolean).join(" "), [["restart", "Restart helper"]]];
    }
  }
}

// What the banner shows, as plain data: rebuilt only when this changes, so a poll that finds the
// same state leaves the banner (and the control that has focus) alone.
function content(banner) {
  if (!banner.shown()) return null;
  const p = banner.pairing;
  const disabled = banner.busy;
  if (p.following && p.code && p.showCode)
    return { code: p.code, shownAt: p.shownAt, expiresIn: p.expiresIn, actions: [["cancel", "Cancel"]], disabled };
  if (banner.busy || p.following)
    return { status: busyLine(banner), actions: p.following ? [["cancel", "Cancel"]] : [], disabled };
  if (banner.error) {
    const offers = { retry: "Try again", reconnect: "Connect again", upgrade: "See plans" };
    return { error: banner.error, actions: p.offers.filter((o) => offers[o]).map((o, i) => [o, offers[o], i === 0]), disabled };
  }
  if (banner.notice)
    return { text: `This computer was connected by ${banner.notice.approvedBy}.`, actions: [["disconnect", "Disconnect"]], disabled };
  const need = banner.need();
  if (!need) return { text: "", actions: [], disabled };
  const [text, actions] = message(need);
  // The node's last link error is part of what is shown, so a new one redraws the banner.
  return { text, need, lastError: banner.computer?.link?.last_error ?? null, actions: actions.map(([action, label], i) => [action, label, i === 0]), disabled };
}

export function bannerView(banner, { webUrl = "" } = {}) {
  const box = h("div", { class: "banner", role: "region", "aria-label": "This computer", hidden: true });
  let ticker = null;
  // While an action runs the buttons say they are unavailable but keep their place in the focus order.
  const button = (action, label, primary, disabled) =>
    h("button", { type: "button", class: primary ? "primary" : "", "data-action": action, "aria-disabled": disabled && "true",
      onclick: () => banner.busy || banner.act(action) }, label);

  function body(c) {
    if (c.code) {
      const left = h("span", { class: "expiry" });
      const tick = () => {
        const time = codeTimeLeft(c, Date.now());
        left.textContent = time ? `Expires in ${time}` : "Expired";
      };
      tick();
      ticker = setInterval(tick, 1000);
      return [h("p", {}, "Enter this code where you add a computer to Quvo: ", h("strong", { class: "pair-code" }, c.code), " ", left),
        pairCodeDetails(c.code, webUrl)];
    }
    if (c.status) return h("p", { role: "status" }, c.status);
    if (c.error) return h("p", { class: "error" }, c.error);
    return c.text && [h("p", {}, c.text), linkErrorDetail(c.need, { link: { last_error: c.lastError } })];
  }

  function render() {
    const c = content(banner);
    update(box, JSON.stringify(c), () => {
      clearInterval(ticker);
      box.hidden = c === null;
      return c && [h("div", { class: "banner-body" }, body(c),
        c.actions.map(([action, label, primary]) => button(action, label, primary, c.disabled))),
      h("button", { type: "button", class: "icon-button", "data-action": "dismiss", "aria-label": "Dismiss",
        onclick: () => banner.act("dismiss") }, "×")];
    });
  }

  return { node: box, render, stop: () => clearInterval(ticker) };
}
