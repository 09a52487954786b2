// Devices: this computer (its connection, pairing and signing it out) and the account's computers.
// With "pair" in the address, the user is asked to approve another device showing that code.
import { h, update, empty, section, raise } from "../dom.js";
import { errorText } from "../lib/text.js";
import { notifyFailure } from "./notices.js";
import { confirmDialog } from "./dialog.js";
import { followComputer } from "../host/follow.js";
import { traceFailure } from "../host/calls.js";
import { linkDown } from "../lib/banner.js";

const PAIR_CODE = /^[A-Za-z0-9-]{4,24}$/;
const askedCodes = new Set();

export function computerLine(state, deviceName) {
  if (!state) return "The Quvo helper on this computer did not answer.";
  if (state.revoked) return "This computer was disconnected from your account.";
  if (!state.paired) return "This computer is not connected to your account.";
  const name = state.name || deviceName;
  if (!state.reachable) return `Connected as ${name}, but the helper is not running.`;
  if (state.stopped === true) return `Connected as ${name}. Computer control is stopped: Quvo can’t act on this computer until you turn it back on.`;
  if (linkDown(state.link)) return `Connected as ${name}, but it can’t reach Quvo right now.`;
  return `Connected as ${name}.`;
}

// The actions that apply to the state shown: a connected computer is not connected again, and one
// that is not connected has nothing to sign out. While the state is unknown, signing out stays.
export function computerActions(state, node) {
  const connected = state?.paired === true && state?.revoked !== true;
  return [...(node && !connected ? ["connect", "show-code"] : []), ...(state === null || state?.paired === true ? ["sign-out"] : [])];
}

// Asks once per code and page to approve another device that shows `code`.
export async function askToApproveDevice(app, raw) {
  const code = String(raw ?? "").trim();
  if (!PAIR_CODE.test(code) || askedCodes.has(code)) return;
  askedCodes.add(code);
  const yes = await confirmDialog({ title: "Approve a device?", text: `A device shows the code ${code}. Approve it only if it is yours.`,
    confirm: "Approve" });
  if (!yes) return;
  try {
    await app.backend.approveDevice(code);
    app.notify("The device was approved.");
  } catch (error) {
    app.notify(errorText(error), "error");
  }
}

export function devicesView(app, boundary) {
  const line = h("p", { class: "lead", "data-computer-state": true }, "Reading this computer’s state…");
  const actions = h("div", { class: "actions" });
  const list = h("ul", { class: "device-list", "aria-label": "Computers of your account" });
  const buttons = {
    connect: () => h("button", { type: "button", class: "primary", "data-action": "connect", onclick: () => app.banner?.connectThisComputer() },
      "Connect this computer"),
    "show-code": () => h("button", { type: "button", "data-action": "show-code", onclick: () => raise("quvo:show-pair-code") }, "Show a pairing code"),
    "sign-out": () => h("button", { type: "button", class: "danger", "data-action": "sign-out", onclick: signOutComputer }, "Sign out this computer"),
  };
  let state = null;
  let shown = 0;

  // Shows a state of this computer, then the account's list as it is now; only the newest list is shown.
  async function show(fresh) {
    state = fresh;
    line.textContent = computerLine(state, app.info.deviceName);
    const offered = computerActions(state, app.flags.node);
    update(actions, offered.join(" "), () => offered.map((action) => buttons[action]()));
    const ticket = ++shown;
    let devices = null;
    let failure = null;
    try {
      devices = await app.backend.devices();
    } catch (error) {
      failure = errorText(error);
    }
    if (ticket !== shown) return;
    const rows = devices?.map((d) => ({ ...d, mine: Boolean(d.nodeId) && d.nodeId === state?.nodeId })) ?? null;
    update(list, JSON.stringify([failure, rows]), () => {
      if (failure !== null) return h("li", {}, empty(failure));
      if (!rows.length) return h("li", {}, empty("Your account has no computers yet."));
      return rows.map((d) => h("li", { class: d.mine ? "this-device" : "", "data-device": d.id }, d.name,
        d.mine && h("span", { class: "badge" }, "this computer"),
        h("span", { class: "hint" }, d.revoked ? " · removed from your account" : d.linked ? " · online" : " · offline")));
    });
  }

  const refresh = async () => show(await app.call("computer_state"));

  async function signOutComputer() {
    const yes = await confirmDialog({ title: "Sign out this computer?",
      text: "Quvo will stop using this computer and its helper signs out of your account.", confirm: "Sign out", danger: true });
    if (!yes) return;
    try {
      const answer = await app.call("remove_computer");
      app.notify(answer === "devices.signOutPartial"
        ? "This computer was signed out here, but the account could not be told. It may still be listed."
        : "This computer was signed out.");
    } catch (error) {
      notifyFailure(app, error);
    }
    await refresh();
  }

  // The page follows the host's news: a pairing that ended, a helper that stopped, started or lost
  // its link, a computer revoked; each reads this computer's state and the account's list again.
  app.onLeave(followComputer(app.bridge, () => app.call("computer_state"),
    (fresh) => show(fresh).catch((error) => traceFailure("showing this computer's state", error))));

  const pair = new URLSearchParams(location.search).get("pair");
  if (pair !== null) queueMicrotask(() => askToApproveDevice(app, pair));
  boundary.guard(refresh());
  return h("div", { class: "page devices" },
    section("This computer", h("p", { class: "device-name" }, app.info.deviceName ?? ""), line, actions),
    section("Your computers", list));
}
