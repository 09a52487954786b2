// Signing in: the browser sign-in through the service, the page an "auth" link lands on, and the
// server switch when the host offers it.
import { h, replace, section } from "../dom.js";
import { safeNext } from "../lib/router.js";
import { errorText } from "../lib/text.js";
import { serverSwitch } from "./server.js";

// What the provider's error code means to the person.
const SIGN_IN_ERRORS = { access_denied: "The sign-in was cancelled in the browser." };

// The page that finishes a browser sign-in: the "auth" link's query, with the sign-in page's own
// `next` (where the person was going), which is kept on this side of the trip through the browser.
export function callbackPath(linkQuery, pageSearch) {
  const query = new URLSearchParams(linkQuery);
  const next = new URLSearchParams(pageSearch).get("next");
  if (next !== null) query.set("next", next);
  return `/auth/callback?${query}`;
}

export function signInView(app, { signUp = false } = {}) {
  const status = h("p", { class: "note", role: "status" });
  const search = location.search;
  const start = h("button", { type: "button", class: "primary", onclick: async () => {
    start.disabled = true;
    status.textContent = "Continue in your browser. This page finishes the sign-in when you come back.";
    try {
      const query = await app.adapter.browserSignIn((state) => app.backend.signInStart({ state, signUp }));
      app.navigate(callbackPath(query, search));
    } catch (error) {
      status.textContent = errorText(error);
    } finally {
      start.disabled = false;
    }
  } }, signUp ? "Create an account in your browser" : "Sign in with your browser");
  const view = h("main", { class: "screen signin", "aria-labelledby": "signin-title" },
    h("div", { class: "screen-mark", "aria-hidden": "true" }),
    h("h1", { id: "signin-title" }, signUp ? "Create your Quvo account" : "Sign in to Quvo"),
    h("p", {}, app.info.server ? `Server: ${app.info.server.origin}` : "Quvo AI works with your Quvo account."),
    start, status,
    h("p", {}, signUp ? h("a", { href: "/signin" }, "I have an account") : h("a", { href: "/signup" }, "Create an account")),
    app.info.serverSwitch === true && section("Server", serverSwitch(app)));
  queueMicrotask(() => start.focus());
  return view;
}

export function authCallbackView(app) {
  const status = h("p", { role: "status" }, "Finishing your sign-in…");
  const view = h("main", { class: "screen signin" }, h("h1", {}, "Signing in"), status);
  const query = new URLSearchParams(location.search);
  (async () => {
    try {
      if (query.has("error"))
        throw new Error(SIGN_IN_ERRORS[query.get("error")] ?? `The sign-in was not completed (${query.get("error")}).`);
      const tokens = await app.backend.finishSignIn(query);
      await app.signIn(tokens);
      app.navigate(safeNext(query.get("next")), { replace: true });
    } catch (error) {
      replace(status, errorText(error), " ", h("a", { href: "/signin" }, "Back to sign-in"));
    }
  })();
  return view;
}
