// The areas of the application that hold the account's own data. The desktop app does not ask the
// service for them, so each says so (never that the account has none) and offers the same page in
// the browser.
import { h, empty, forgetShown, section, toggle, update } from "../dom.js";
import { errorText } from "../lib/text.js";
import { webBase } from "../host/adapter.js";

const NOT_HERE = {
  activity: "Your activity", agents: "Your agents", agent: "This agent", automations: "Your automations",
  automation: "This automation", billing: "Billing", calendar: "Your calendar", files: "Your files",
  memory: "What Quvo remembers", payments: "Payments", school: "The school console", tasks: "Your tasks",
  "print-chat": "Printing", print: "Printing", workspace: "This workspace", work: "Teammates, spaces and workflows",
};

export function areaView(area, app) {
  const what = NOT_HERE[area] ?? "This page";
  return h("div", { class: `page area area-${area}` },
    empty(`${what} ${/^(Your|What|Teammates)/.test(what) ? "are" : "is"} not shown in the desktop app yet.`),
    app && h("p", {}, h("a", { href: `${webBase(app.info)}${location.pathname}${location.search}` }, "Open this page in your browser")));
}

export function notFoundInApp() {
  return h("div", { class: "page not-found" }, h("p", {}, "There is no page at this address."),
    h("p", {}, h("a", { href: "/app" }, "Start a new chat")));
}

// "/app/connect/browser": a browser extension asks to connect with a code and its name.
export function connectBrowserView(app) {
  const query = new URLSearchParams(location.search);
  const code = (query.get("code") ?? "").trim();
  const name = Array.from((query.get("name") ?? "").trim()).slice(0, 80).join("");
  const status = h("p", { class: "note", role: "status" });
  return h("div", { class: "page" }, section("Connect a browser",
    h("p", {}, code ? `${name || "A browser"} asks to connect with the code ${code}.` : "Open this page from the browser you want to connect."),
    code && h("button", { type: "button", class: "primary", onclick: async () => {
      try {
        await app.backend.approveDevice(code);
        status.textContent = "The browser is connected.";
      } catch (error) {
        status.textContent = errorText(error);
      }
    } }, "Connect"), status));
}

// The code workbench: projects live in folders this computer shares with the helper. The shared
// folders are listed with their switch and their removal; switching one off keeps it listed.
export function codeView(app, boundary) {
  const status = h("p", { class: "note", role: "status" });
  const folders = h("ul", { class: "folder-list", "aria-label": "Folders Quvo may work in" });

  async function refresh() {
    const state = await app.call("computer_state", { full: true });
    const list = (Array.isArray(state?.folders) ? state.folders : [])
      .filter((f) => typeof f?.path === "string").map((f) => ({ path: f.path, enabled: f.enabled === true }));
    update(folders, JSON.stringify(list), () => (list.length ? list.map(folderRow)
      : h("li", {}, empty("No folders are shared with Quvo yet."))));
  }

  // Runs a folder command; its failure is said on the page, and the list is read again either way.
  const change = (command, args, done) => async () => {
    status.textContent = "";
    try {
      await app.call(command, args);
      if (done) status.textContent = done;
    } catch (error) {
      status.textContent = errorText(error);
    }
    forgetShown(folders);
    await refresh();
  };

  function folderRow(folder, i) {
    return h("li", { class: "folder-row", "data-folder": folder.path },
      toggle({ id: `folder-${i}`, label: folder.path, checked: folder.enabled,
        hint: folder.enabled ? "Quvo may work here." : "Switched off: Quvo does not work here until you switch it on.",
        onchange: (event) => change("computer_set_folder", { path: folder.path, enabled: event.target.checked })() }),
      h("button", { type: "button", "data-action": `remove-${i}`, "aria-label": `Stop sharing ${folder.path}`,
        onclick: change("computer_remove_folder", { path: folder.path }, `${folder.path} is no longer shared.`) }, "Remove"));
  }

  const add = async () => {
    status.textContent = "";
    try {
      const folder = await app.call("computer_add_folder");
      if (folder && typeof folder.path === "string") status.textContent = `Added ${folder.path}.`;
    } catch (error) {
      status.textContent = errorText(error);
    }
    forgetShown(folders);
    await refresh();
  };

  const bridgeLine = h("p", { role: "status" });
  const showBridge = (found) => (bridgeLine.textContent = found
    ? "The local workbench is running: Quvo’s coding agents use it for the projects in these folders."
    : "The local workbench is not running. It starts with the Quvo helper when the helper offers one; this page notices it by itself.");
  showBridge(app.factory?.current ?? null);
  if (app.factory) app.onLeave(app.factory.onChange(showBridge));

  if (app.flags.node) boundary.guard(refresh());
  return h("div", { class: "page code" },
    section("Projects", empty("Your projects are not listed in the desktop app yet.")),
    app.flags.node && section("Shared folders",
      h("p", { class: "hint" }, "Quvo works on this computer only in the folders you share here."),
      folders, h("div", { class: "actions" }, h("button", { type: "button", class: "primary", onclick: add }, "Add a folder…")), status),
    app.flags.node && section("Workbench", bridgeLine,
      h("p", { class: "hint" }, "The workbench is the helper’s service for coding work on this computer: the agents run and test your projects there.")));
}
