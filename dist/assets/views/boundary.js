// Each route renders inside its own boundary: a crash shows a crash screen for that route only,
// with a retry, a problem report and an e-mail link; a second crash within 30 s of a retry offers
// to reload the page.
import { h, replace } from "../dom.js";
import { errorText } from "../lib/text.js";
import { traceFailure } from "../host/calls.js";

const report = () => import("./report.js");

export const RELOAD_WINDOW_MS = 30_000;

export class Boundary {
  #render = null;
  #retriedAt = -Infinity;
  #generation = 0;

  constructor(app, container) {
    this.app = app;
    this.container = container;
  }

  // Renders `render(boundary)`; its async work reports failures through `guard`.
  show(render) {
    this.#render = render;
    this.#retriedAt = -Infinity;
    this.#run();
  }

  #run() {
    const generation = ++this.#generation;
    try {
      replace(this.container, this.#render(this));
    } catch (error) {
      if (generation === this.#generation) this.crash(error);
    }
  }

  // Runs async work of the shown route; a failure crashes the route while it is still shown.
  guard(promise) {
    const generation = this.#generation;
    return Promise.resolve(promise).catch((error) => {
      if (generation === this.#generation) this.crash(error);
    });
  }

  crash(error) {
    this.#generation++;
    const again = performance.now() - this.#retriedAt < RELOAD_WINDOW_MS;
    const detail = errorText(error);
    console.error(error);
    const retry = h("button", { type: "button", class: "primary", onclick: () => {
      this.#retriedAt = performance.now();
      this.#run();
    } }, "Try again");
    const reload = h("button", { type: "button", class: "primary", onclick: () => location.reload() }, "Reload Quvo");
    replace(this.container, h("div", { class: "crash", role: "alert" },
      h("h1", {}, "This page stopped working"),
      h("p", {}, again ? "It failed again right after trying again. Reloading Quvo usually helps." : "The rest of Quvo still works."),
      h("pre", { class: "detail" }, detail),
      h("div", { class: "actions" },
        again ? reload : retry,
        h("button", { type: "button", onclick: () => report().then((m) => m.openReport(this.app, { error: detail }), (error) => traceFailure("the problem report", error)) },
          "Report a problem"),
        h("a", { href: "#", class: "mail", onclick: (e) => {
          e.preventDefault();
          report().then((m) => m.mailReport(this.app, { error: detail }), (error) => traceFailure("the problem report", error));
        } },
          "E-mail support"))));
    (again ? reload : retry).focus();
  }
}
