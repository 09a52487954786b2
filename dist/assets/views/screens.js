// Whole-window screens: the start screen, the start failure, the offline screen and the short
// not-found text.
import { h } from "../dom.js";
import { errorText } from "../lib/text.js";

// The page could not start: the host's text, quoted.
export function errorView(error, { compact = false, retry = null } = {}) {
  return h("main", { class: `screen error-screen${compact ? " compact" : ""}`, role: "alert" },
    h("h1", {}, "Quvo AI could not start"),
    h("p", { class: "quote" }, errorText(error)),
    retry && h("button", { type: "button", class: "primary", onclick: retry }, "Try again"));
}

// While the page asks the host and the service for the first time, so the window is never blank.
export function startView() {
  return h("main", { class: "screen start-screen", "aria-busy": "true" },
    h("div", { class: "screen-mark", "aria-hidden": "true" }),
    h("h1", {}, "Quvo AI"),
    h("p", { role: "status" }, "Connecting to Quvo…"));
}

// The service does not answer: until it first does, and again when it went away. It names the
// address the page asks: the chosen server's, else the service's (`service`, its apiUrl).
export function offlineView({ onRetry, server = null, service = "", serverSwitch = null }) {
  const retry = h("button", { type: "button", class: "primary", onclick: onRetry }, "Try again");
  const view = h("main", { class: "screen offline-screen", "aria-labelledby": "offline-title" },
    h("div", { class: "screen-mark", "aria-hidden": "true" }),
    h("h1", { id: "offline-title" }, "Can’t reach Quvo"),
    h("p", {}, server
      ? `The server at ${server.origin} is not answering. Check that it is running and that this computer can reach it.`
      : service ? `Quvo’s service at ${service} is not answering. Check this computer’s internet connection, or try again later.`
        : "Quvo needs a connection to its service. Check this computer’s internet connection."),
    h("p", { class: "hint", role: "status", "data-offline-status": true }, "Quvo keeps trying by itself."),
    retry,
    serverSwitch);
  queueMicrotask(() => retry.focus());
  return view;
}

export function notFoundText() {
  return h("main", { class: "screen not-found" },
    h("h1", {}, "Page not found"),
    h("p", {}, "There is nothing at this address."),
    h("p", {}, h("a", { href: "/app", "data-route": true }, "Go to Quvo")));
}
