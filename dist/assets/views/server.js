// The server switch: a typed address, the server's own description of itself, and the choice that
// makes the app restart on that server (or return to the default service).
import { h, replace } from "../dom.js";
import { DISCOVERY_TEXTS, judgeDiscovery, typedServerOrigin } from "../lib/server-rule.js";

export function serverSwitch(app) {
  const field = h("input", { type: "text", id: "server-address", inputmode: "url", autocomplete: "url", spellcheck: "false",
    placeholder: "quvo.example.com" });
  const out = h("div", { class: "server-result", role: "status" });
  const find = h("button", { type: "submit" }, "Find server");

  async function choose(server) {
    try {
      await app.call("server_choose", { server });
      replace(out, h("p", {}, "Restarting Quvo…"));
    } catch (error) {
      replace(out, h("p", { class: "error" }, error.text));
    }
  }

  async function discover(event) {
    event.preventDefault();
    const origin = typedServerOrigin(field.value);
    if (!origin) return replace(out, h("p", { class: "error" }, DISCOVERY_TEXTS.refused));
    find.disabled = true;
    replace(out, h("p", {}, `Asking ${origin}…`));
    // Every failure of the host's request reads as an unreachable server.
    const answer = await app.call("server_discover", { server: origin });
    find.disabled = false;
    const found = judgeDiscovery(origin, answer);
    if (!found.ok) return replace(out, h("p", { class: "error" }, DISCOVERY_TEXTS[found.reason]));
    const connect = h("button", { type: "button", class: "primary", disabled: found.foreignHosts.length > 0,
      onclick: () => choose(found.server) }, "Connect");
    const confirm = found.foreignHosts.length > 0 && h("div", { class: "toggle" },
      h("input", { type: "checkbox", id: "server-hosts-ok", onchange: (e) => (connect.disabled = !e.target.checked) }),
      h("label", { for: "server-hosts-ok" }, `This server also uses ${found.foreignHosts.join(", ")}. I trust these addresses.`));
    replace(out,
      h("p", {}, `Found a Quvo server (${found.edition}${found.version ? `, version ${found.version}` : ""}) at ${found.server.origin}.`),
      found.needsSetup && h("p", { class: "hint" }, "This server still needs to be set up. You can finish that after connecting."),
      confirm, h("div", { class: "actions" }, connect));
  }

  return h("form", { class: "form server-switch", onsubmit: discover },
    h("label", { for: "server-address" }, "Use another Quvo server"),
    h("div", { class: "inline" }, field, find),
    out,
    app.info.server && h("button", { type: "button", class: "link-button", onclick: () => choose(null) },
      "Return to the Quvo service"));
}
