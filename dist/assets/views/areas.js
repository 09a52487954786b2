// The areas of the application that hold the account's own data. Until the service answers for
// them, each shows what an account without data would see.
import { h, empty, section } from "../dom.js";
import { errorText } from "../lib/text.js";

const EMPTY = {
  activity: "Nothing has happened yet.", agents: "No agents yet.", agent: "This agent is not available.",
  automations: "No automations yet.", automation: "This automation is not available.", billing: "No billing details yet.",
  calendar: "No events in your calendar.", files: "No files yet.", memory: "Quvo has not remembered anything yet.",
  payments: "No payments yet.", school: "No school is set up.", tasks: "No tasks for today.",
  "print-chat": "Nothing to print.", print: "Nothing to print.", workspace: "This workspace has no chats yet.",
  work: "No teammates, spaces or workflows yet.",
};

export function areaView(area) {
  return h("div", { class: `page area area-${area}` }, empty(EMPTY[area] ?? "Nothing here yet."));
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
    section("Projects", empty("No projects yet."),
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
