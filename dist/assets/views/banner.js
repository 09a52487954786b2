// The node banner above the application: this computer's connection and its pairing.
import { h, replace } from "../dom.js";
import { codeTimeLeft } from "../lib/banner.js";
import { pairCodeDetails, linkErrorDetail } from "./pair-code.js";

const EXPLAIN = { timeout: "The connection timed out.", network: "Check this computer’s network connection." };

function message(need) {
  switch (need.kind) {
    case "revoked": return ["This computer was disconnected from your account.", [["connect", "Connect again"]]];
    case "connect": return ["Connect this computer to let Quvo work on it.", [["connect", "Connect"], ["show-code", "Use a code"]]];
    case "enroll":
    case "mismatch": return ["Confirm this computer’s approval key.", [[need.kind, "Confirm"]]];
    case "access": return ["Quvo needs a permission on this computer.", [["access", "Open settings"]]];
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

export function bannerView(banner, { webUrl = "" } = {}) {
  const box = h("div", { class: "banner", role: "region", "aria-label": "This computer", hidden: true });
  let ticker = null;
  const button = (action, label, primary = false) =>
    h("button", { type: "button", class: primary ? "primary" : "", disabled: banner.busy, onclick: () => banner.act(action) }, label);

  function render() {
    clearInterval(ticker);
    box.hidden = !banner.shown();
    if (box.hidden) return replace(box);
    const p = banner.pairing;
    const parts = [];
    if (p.following && p.code && p.showCode) {
      const left = h("span", { class: "expiry" });
      const tick = () => (left.textContent = codeTimeLeft(p, Date.now()) ? `Expires in ${codeTimeLeft(p, Date.now())}` : "Expired");
      tick();
      ticker = setInterval(tick, 1000);
      parts.push(h("p", {}, "Enter this code where you add a computer to Quvo: ", h("strong", { class: "pair-code" }, p.code), " ", left),
        pairCodeDetails(p.code, webUrl), button("cancel", "Cancel"));
    } else if (banner.busy || p.following) {
      parts.push(h("p", { role: "status" }, "Connecting this computer…"), p.following && button("cancel", "Cancel"));
    } else if (banner.error) {
      parts.push(h("p", { class: "error" }, banner.error),
        p.offers.includes("upgrade") && button("upgrade", "See plans", true),
        p.offers.includes("reconnect") && button("reconnect", "Connect again", true));
    } else if (banner.notice) {
      parts.push(h("p", {}, `This computer was connected by ${banner.notice.approvedBy}.`), button("disconnect", "Disconnect"));
    } else {
      const need = banner.need();
      if (need) {
        const [text, actions] = message(need);
        parts.push(h("p", {}, text), linkErrorDetail(need, banner.computer), actions.map(([action, label], i) => button(action, label, i === 0)));
      }
    }
    const focused = box.contains(document.activeElement);
    replace(box, h("div", { class: "banner-body" }, parts),
      h("button", { type: "button", class: "icon-button", "aria-label": "Dismiss", onclick: () => banner.act("dismiss") }, "×"));
    if (focused) box.querySelector("button")?.focus();
  }

  return { node: box, render };
}
