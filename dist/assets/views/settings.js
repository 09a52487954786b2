// Settings, its sections in order. The host-backed switches show only under their AppInfo flags.
import { h, replace, update, forgetShown, empty, toggle } from "../dom.js";
import { privacyParts, settingsSections } from "../lib/router.js";
import { DEVICE_NOTIFICATIONS_KEY } from "../lib/notify.js";
import { notifyFailure } from "./notices.js";
import { openReport } from "./report.js";
import { confirmDialog } from "./dialog.js";
import { traceFailure } from "../host/calls.js";

export const RUNNER_POLL_MS = 4000;
const RUNNER_STATES = { off: "Off", preparing: "Getting ready", claiming: "Claiming work", starting: "Starting", running: "Running",
  waiting: "Waiting for work", standby: "On standby", stopping: "Stopping", error: "Stopped by an error" };
const KNOWN_AGENTS = { claude_code: "Claude Code", codex: "Codex" };

function runnerSection(app, boundary, cleanups) {
  const box = h("div", { class: "runner" });
  async function refresh() {
    const runner = await app.call("runner_status");
    if (!runner) return update(box, "unavailable", () => h("p", { class: "hint" }, "The local runner is unavailable."));
    const state = RUNNER_STATES[runner.state] ?? RUNNER_STATES.preparing;
    const hint = `${state}${runner.detail ? `: ${runner.detail}` : ""}`;
    const set = (command, args) => async () => {
      await app.call(command, args).catch((error) => notifyFailure(app, error));
      forgetShown(box);
      await refresh();
    };
    // Rebuilt only when what it shows changed, so the poll never takes the focus away.
    const shown = { enabled: runner.enabled === true, preferred: runner.preferred === true, hint };
    update(box, JSON.stringify(shown), () => [
      toggle({ id: "runner-on", label: "Run Quvo’s work on this computer", checked: shown.enabled,
        hint, onchange: (e) => set("runner_set", { on: e.target.checked })() }),
      shown.enabled && toggle({ id: "runner-preferred", label: "Prefer this computer", checked: shown.preferred,
        onchange: (e) => set("runner_set_preferred", { preferred: e.target.checked })() })]);
  }
  const timer = setInterval(() => boundary.guard(refresh()), RUNNER_POLL_MS);
  cleanups.push(() => clearInterval(timer));
  boundary.guard(refresh());
  return h("div", { class: "group" }, h("h3", {}, "Local runner"), box);
}

function fullAccessSection(app, boundary) {
  const box = h("div", {});
  async function refresh() {
    const on = (await app.call("computer_full_access_get")) === true;
    replace(box, toggle({ id: "full-access", label: "Give the helper full access to the terminal", checked: on,
      hint: "With full access, commands run without the limits of the shared folders.",
      onchange: async (e) => {
        await app.call("computer_full_access_set", { on: e.target.checked }).catch((error) => notifyFailure(app, error));
        await refresh();
      } }));
  }
  boundary.guard(refresh());
  return h("div", { class: "group" }, h("h3", {}, "Full access"), box);
}

export function updateSection(app) {
  const line = h("p", { role: "status" }, `This is Quvo AI ${app.info.version}.`);
  const restart = h("button", { type: "button", class: "primary", hidden: true, onclick: async () => {
    await app.call("update_install").catch((error) => notifyFailure(app, error));
  } }, "Restart to update");
  const ready = (version) => {
    line.textContent = `Quvo AI ${version} is ready to install.`;
    restart.hidden = false;
  };
  const check = h("button", { type: "button", onclick: async () => {
    check.disabled = true;
    try {
      const found = await app.call("update_check");
      if (found && typeof found.version === "string") ready(found.version);
      else line.textContent = "Quvo AI is up to date.";
    } catch (error) {
      notifyFailure(app, error);
    } finally {
      check.disabled = false;
    }
  } }, "Check for updates");
  const stop = app.adapter.onUpdate(ready);
  return { node: h("div", { class: "group" }, h("h3", {}, "Updates"), line, h("div", { class: "actions" }, check, restart)), stop };
}

function codingKeys(app, boundary) {
  const list = h("ul", { class: "key-list" });
  async function refresh() {
    const keys = await app.call("coding_keys");
    const set = keys && typeof keys === "object" ? keys : {};
    const agents = [...new Set([...Object.keys(KNOWN_AGENTS), ...Object.keys(set)])];
    replace(list, agents.map((agent) => {
      const note = h("span", { class: "hint", role: "status" }, set[agent] ? "Key saved" : "No key");
      const call = (command, args, done) => async () => {
        try {
          done?.(await app.call(command, args));
        } catch (error) {
          notifyFailure(app, error);
        }
      };
      const field = h("input", { type: "password", id: `key-${agent}`, autocomplete: "off" });
      return h("li", { class: "key-row" },
        h("label", { for: `key-${agent}` }, KNOWN_AGENTS[agent] ?? agent), field, note,
        h("button", { type: "button", onclick: () => call("coding_key_set", { agent, key: field.value }, () => {
          field.value = "";
          refresh();
        })() }, "Save"),
        set[agent] && h("button", { type: "button", onclick: call("coding_key_check", { agent }, (r) => {
          note.textContent = r?.ok ? `Works (${r.ms} ms, checked ${new Date().toLocaleTimeString()})` : `Does not work: ${r?.message ?? ""}`;
        }) }, "Check"),
        set[agent] && h("button", { type: "button", onclick: call("coding_key_clear", { agent }, refresh) }, "Remove"));
    }));
  }
  boundary.guard(refresh());
  return list;
}

export function settingsView(app, boundary) {
  const cleanups = [];
  const parts = privacyParts(app.flags);
  let notificationsOn = false;
  try {
    notificationsOn = localStorage.getItem(DEVICE_NOTIFICATIONS_KEY) === "1";
  } catch {}
  // Both sign-out buttons ask first.
  const confirmSignOut = async () => {
    if (await confirmDialog({ title: "Sign out?", text: "You will need to sign in again to use Quvo here.", confirm: "Sign out", danger: true }))
      app.signOut();
  };
  const bodies = {
    appearance: () => h("p", {}, "Quvo follows this computer’s light or dark appearance."),
    account: () => {
      const line = h("p", { "data-account": true }, "You are signed in on this computer.");
      app.backend.account().then((email) => email && (line.textContent = `You are signed in on this computer as ${email}.`),
        (error) => traceFailure("reading the signed-in account", error));
      return h("div", {}, line, h("button", { type: "button", onclick: confirmSignOut }, "Sign out"));
    },
    approvals: () => empty("Approval rules are not shown in the desktop app yet."),
    spending: () => empty("Spending is not shown in the desktop app yet."),
    usage: () => empty("Usage is not shown in the desktop app yet."),
    notifications: () => toggle({ id: "notify-device", label: "Show notifications on this computer", checked: notificationsOn,
      onchange: (e) => {
        try {
          localStorage.setItem(DEVICE_NOTIFICATIONS_KEY, e.target.checked ? "1" : "0");
        } catch {}
      } }),
    calendar: () => empty("Calendar settings are not shown in the desktop app yet."),
    privacy: () => {
      // Its answer drives a group of switches that this host does not offer, so it is not shown.
      app.call("windows_reopen", { on: null });
      const items = [h("ul", { class: "links" }, h("li", {}, h("a", { href: "/app/devices" }, "Devices")),
        h("li", {}, h("a", { href: "/app/activity" }, "Activity"))),
      h("button", { type: "button", onclick: () => openReport(app) }, "Report a problem")];
      if (parts.includes("runner")) items.push(runnerSection(app, boundary, cleanups));
      if (parts.includes("full-access")) items.push(fullAccessSection(app, boundary));
      if (parts.includes("updates")) {
        const updates = updateSection(app);
        cleanups.push(updates.stop);
        items.push(updates.node);
      }
      return h("div", {}, items);
    },
    agents: () => (app.flags.node ? h("div", {}, h("p", {}, "Keys of the coding agents this computer runs."), codingKeys(app, boundary))
      : empty("Your agents are not shown in the desktop app yet.")),
    connections: () => h("p", {}, h("a", { href: "/app/connections" }, "Manage connections")),
    server: () => empty("Server settings are not shown in the desktop app yet."),
    danger: () => h("div", {}, h("p", {}, "Signing out removes your sign-in from this computer."),
      h("button", { type: "button", class: "danger", onclick: confirmSignOut }, "Sign out of Quvo")),
  };
  const sections = settingsSections();
  const view = h("div", { class: "page settings" },
    h("nav", { class: "section-nav", "aria-label": "Settings sections" },
      h("ul", {}, sections.map((s) => h("li", {}, h("a", { href: `#settings-${s.id}`, "data-anchor": true }, s.label))))),
    h("div", { class: "sections" }, sections.map((s) =>
      h("section", { class: "panel", id: `settings-${s.id}`, "aria-labelledby": `settings-${s.id}-title` },
        h("h2", { id: `settings-${s.id}-title` }, s.label), bodies[s.id]()))));
  view.addEventListener("click", (event) => {
    const anchor = event.target.closest("a[data-anchor]");
    if (!anchor) return;
    event.preventDefault();
    const target = document.getElementById(anchor.getAttribute("href").slice(1));
    target?.scrollIntoView({ block: "start" });
    target?.querySelector("h2")?.setAttribute("tabindex", "-1");
    target?.querySelector("h2")?.focus();
  });
  app.onLeave(() => cleanups.forEach((fn) => fn()));
  return view;
}
