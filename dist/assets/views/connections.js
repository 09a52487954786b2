// Connections: the outside services of the account, the browser this computer lends to Quvo, the
// local sign-in of a coding agent when the address asks for it ("auto"), and the approval of another
// device whose code the address carries ("pair").
import { h, replace, empty, section, toggle } from "../dom.js";
import { notifyFailure } from "./notices.js";

const LOCAL_AGENTS = { claude_code: "Claude Code", codex: "Codex" };

export function connectionsView(app, boundary) {
  const status = h("p", { class: "note", role: "status" });
  const services = h("ul", { class: "service-list", "aria-label": "Connected services" });
  const browser = h("div", { class: "browser-switch" });

  async function renderBrowser() {
    const state = await app.call("computer_state");
    const on = Array.isArray(state?.browsers) && state.browsers.includes("quvo-chrome");
    replace(browser, toggle({ id: "browser-quvo-chrome", label: "Let Quvo use a browser on this computer", checked: on,
      hint: "Quvo opens its own browser window for tasks on the web.",
      onchange: async (event) => {
        event.target.disabled = true;
        await app.call("computer_set_browser", { browser: "quvo-chrome", on: event.target.checked })
          .catch((error) => notifyFailure(app, error));
        await renderBrowser();
      } }));
  }

  async function localLogin(which) {
    status.textContent = `Signing in to ${LOCAL_AGENTS[which]} on this computer…`;
    try {
      const login = await app.call("local_login", { which });
      const credential = login?.auth_json ? { file: "auth.json", content: login.auth_json } : { token: login?.token };
      await app.backend.completeConnection({ which, ...credential });
      status.textContent = `${LOCAL_AGENTS[which]} is connected.`;
    } catch (error) {
      status.textContent = "";
      notifyFailure(app, error);
    }
  }

  const query = new URLSearchParams(location.search);
  const auto = query.get("auto");
  if (Object.hasOwn(LOCAL_AGENTS, auto)) queueMicrotask(() => localLogin(auto));
  // A pairing code in the address asks here as on the devices page.
  if (query.get("pair") !== null)
    import("./devices.js").then((m) => m.askToApproveDevice(app, query.get("pair")), (error) => notifyFailure(app, error));
  boundary.guard((async () => {
    if (app.flags.node) await renderBrowser();
    const list = await app.backend.connections();
    if (!list.length) replace(services, h("li", {}, empty("Your connected services are not listed in the desktop app yet.")));
    else replace(services, list.map((c) => h("li", {}, c.name)));
  })());
  return h("div", { class: "page connections" },
    status,
    section("Services", services),
    app.flags.node && section("Browser", browser),
    app.flags.localCli && section("Coding agents on this computer", h("div", { class: "actions" },
      Object.entries(LOCAL_AGENTS).map(([which, name]) => h("button", { type: "button", onclick: () => localLogin(which) }, `Sign in with ${name}`)))));
}
