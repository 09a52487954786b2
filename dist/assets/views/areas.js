// The areas of the application that hold the account's own data. The desktop app does not ask the
// service for them, so each says so (never that the account has none) and offers the same page in
// the browser.
import { h, empty, section } from "../dom.js";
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

// The code workbench: projects live in folders this computer shares with the helper.
export function codeView(app) {
  const status = h("p", { class: "note", role: "status" });
  const bridgeLine = h("p", { class: "hint", role: "status" }, app.factory?.current ? "The local workbench is running." : "The local workbench is not running.");
  return h("div", { class: "page code" },
    section("Projects", empty("Your projects are not listed in the desktop app yet."),
      app.flags.node && h("button", { type: "button", class: "primary", onclick: async () => {
        try {
          const folder = await app.call("computer_add_folder");
          if (folder && typeof folder.path === "string") status.textContent = `Added ${folder.path}.`;
        } catch (error) {
          status.textContent = errorText(error);
        }
      } }, "Add a folder…"), status),
    app.flags.node && section("Workbench", bridgeLine));
}
