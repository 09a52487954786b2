// Signing in: the browser sign-in through the service, the page an "auth" link lands on, and the
// server switch when the host offers it.
import { h, replace, section } from "../dom.js";
import { SIGN_IN_MAIN_WINDOW } from "../host/adapter.js";
import { safeNext } from "../lib/router.js";
import { errorText } from "../lib/text.js";
import { serverSwitch } from "./server.js";

// What an "auth" link's error means to the person: the client's own sentences, never the link's text.
const CANCELLED_IN_BROWSER = "The sign-in was cancelled in the browser.";
const NOT_COMPLETED_IN_BROWSER = "The sign-in was not completed in the browser. Try again.";
export const NO_SIGN_IN_WAITING = "No sign-in is waiting in this window for this link, so nothing was signed in. Sign in again.";
const WAITING = "Continue in your browser. This window finishes the sign-in when you come back. "
  + "If you closed the browser’s page, press the button again.";

// The page that finishes a browser sign-in: the "auth" link's query, with the sign-in page's own
// `next` (where the person was going), which is kept on this side of the trip through the browser.
export function callbackPath(linkQuery, pageSearch) {
  const query = new URLSearchParams(linkQuery);
  const next = new URLSearchParams(pageSearch).get("next");
  if (next !== null) query.set("next", next);
  return `/auth/callback?${query}`;
}

// The sign-in page. Pressing the button again while a sign-in waits starts it anew (the old wait
// ends with "Sign-in was started again."); Cancel ends the wait. In a chat window the page says to
// sign in from the main window, where the browser's link arrives.
export function signInView(app, { signUp = false } = {}) {
  const title = signUp ? "Create your Quvo account" : "Sign in to Quvo";
  const intro = h("p", {}, app.info.server ? `Server: ${app.info.server.origin}` : "Quvo AI works with your Quvo account.");
  const other = h("p", {}, signUp ? h("a", { href: "/signin" }, "I have an account") : h("a", { href: "/signup" }, "Create an account"));
  const mark = h("div", { class: "screen-mark", "aria-hidden": "true" });
  if (app.route?.secondary)
    return h("main", { class: "screen signin", "aria-labelledby": "signin-title" }, mark, h("h1", { id: "signin-title" }, title),
      intro, h("p", { class: "note", role: "status" }, SIGN_IN_MAIN_WINDOW));

  const status = h("p", { class: "note", role: "status" });
  const search = location.search;
  let attempt = 0;
  const settle = (text) => {
    status.textContent = text;
    cancel.hidden = true;
    start.disabled = false;
  };
  const cancel = h("button", { type: "button", hidden: true, onclick: () => {
    app.adapter.cancelSignIn();
    start.focus();
  } }, "Cancel");
  const start = h("button", { type: "button", class: "primary", onclick: async () => {
    const mine = ++attempt;
    start.disabled = true;
    cancel.hidden = false;
    status.textContent = "Opening your browser…";
    try {
      const query = await app.adapter.browserSignIn(({ state, challenge }) => app.backend.signInStart({ state, challenge, signUp }), () => {
        if (mine !== attempt) return;
        start.disabled = false;
        status.textContent = WAITING;
      });
      if (mine === attempt) app.navigate(callbackPath(query, search));
    } catch (error) {
      if (mine === attempt) settle(errorText(error));
    }
  } }, signUp ? "Create an account in your browser" : "Sign in with your browser");
  const view = h("main", { class: "screen signin", "aria-labelledby": "signin-title" },
    mark, h("h1", { id: "signin-title" }, title), intro,
    h("div", { class: "signin-actions" }, start, cancel), status, other,
    app.info.serverSwitch === true && section("Server", serverSwitch(app)));
  queueMicrotask(() => start.focus());
  return view;
}

// Finishes the sign-in that this page's wait ended with, and only that one: the address's link must
// be the one the wait took (its state, exchange and error), and the exchange is proven with the
// verifier that stayed in this page. A visit to this address alone exchanges nothing.
export function authCallbackView(app) {
  const heading = h("h1", { id: "callback-title" }, "Signing in");
  const status = h("p", { role: "status" }, "Finishing your sign-in…");
  const view = h("main", { class: "screen signin", "aria-labelledby": "callback-title" }, heading, status);
  const query = new URLSearchParams(location.search);
  const completed = app.adapter.takeSignIn(location.search);
  const fail = (title, text) => {
    heading.textContent = title;
    replace(status, text, " ", h("a", { href: "/signin" }, "Back to sign-in"));
  };
  (async () => {
    if (!completed) return fail("Not signed in", NO_SIGN_IN_WAITING);
    if (completed.error !== null)
      return completed.error === "access_denied" ? fail("Sign-in cancelled", CANCELLED_IN_BROWSER) : fail("Sign-in not completed", NOT_COMPLETED_IN_BROWSER);
    try {
      const tokens = await app.backend.finishSignIn(completed);
      await app.signIn(tokens);
      app.navigate(safeNext(query.get("next")), { replace: true });
    } catch (error) {
      fail("Sign-in not completed", errorText(error));
    }
  })();
  return view;
}
