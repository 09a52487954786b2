// Devices: this computer (its connection, pairing and signing it out) and the account's computers.
// With "pair" in the address, the user is asked to approve another device showing that code.
import { h, replace, empty, section, raise } from "../dom.js";
import { errorText } from "../lib/text.js";
import { notifyFailure } from "./notices.js";
import { confirmDialog } from "./dialog.js";
import { followComputer } from "../host/follow.js";

const PAIR_CODE = /^[A-Za-z0-9-]{4,24}$/;
const askedCodes = new Set();

function computerLine(state, deviceName) {
  if (!state) return "The Quvo helper on this computer did not answer.";
  if (state.revoked) return "This computer was disconnected from your account.";
  if (!state.paired) return "This computer is not connected to your account.";
  const name = state.name || deviceName;
  return state.reachable ? `Connected as ${name}.` : `Connected as ${name}, but the helper is not running.`;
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
  let state = null;

  async function refresh() {
    state = await app.call("computer_state");
    line.textContent = computerLine(state, app.info.deviceName);
    replace(actions,
      app.flags.node && h("button", { type: "button", class: "primary", onclick: () => app.banner?.connectThisComputer() },
        "Connect this computer"),
      app.flags.node && h("button", { type: "button", onclick: () => raise("quvo:show-pair-code") }, "Show a pairing code"),
      h("button", { type: "button", class: "danger", onclick: signOutComputer }, "Sign out this computer"));
    let devices;
    try {
      devices = await app.backend.devices();
    } catch (error) {
      return replace(list, h("li", {}, empty(errorText(error))));
    }
    if (!devices.length) return replace(list, h("li", {}, empty("Your account has no computers yet.")));
    replace(list, devices.map((d) => {
      const mine = Boolean(d.nodeId) && d.nodeId === state?.nodeId;
      return h("li", { class: mine ? "this-device" : "", "data-device": d.id }, d.name, mine && h("span", { class: "badge" }, "this computer"),
        h("span", { class: "hint" }, d.revoked ? " · removed from your account" : d.linked ? " · online" : " · offline"));
    }));
  }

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

  // The line follows the host's news: a pairing that ended, a helper that stopped or started.
  app.onLeave(followComputer(app.bridge, () => app.call("computer_state"), (fresh) => {
    state = fresh;
    line.textContent = computerLine(fresh, app.info.deviceName);
  }));

  const pair = new URLSearchParams(location.search).get("pair");
  if (pair !== null) queueMicrotask(() => askToApproveDevice(app, pair));
  boundary.guard(refresh());
  return h("div", { class: "page devices" },
    section("This computer", h("p", { class: "device-name" }, app.info.deviceName ?? ""), line, actions),
    section("Your computers", list));
}
