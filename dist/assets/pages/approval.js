// The approval sheet: one request of the helper, with what it will do on this computer, a countdown
// and the user's answer. The host sends each new current request as "approval-current".
import { h, replace } from "../dom.js";
import { approvalRows, countdown, escapeDenies, offersAlways, textMismatch } from "../lib/approval.js";
import { errorText, minutesSeconds } from "../lib/text.js";
import { errorView } from "../views/screens.js";
import { hostCall, traceFailure } from "../host/calls.js";

const NOT_SENT = "Your answer could not be sent. Try again.";

export function startApproval(root, bridge, info) {
  let request = null;
  let shownAt = 0;
  // The decision on its way for the request shown: "allow", "deny" or null. A deny needs no
  // confirmation, so it may overtake an allow that waits for one.
  let pending = null;
  let failed = false;
  let ticker = null;
  const sheet = h("main", { class: "sheet", "aria-labelledby": "sheet-title" });
  replace(root, sheet);

  function decide(allow, always) {
    if (!request || pending === "deny" || (allow && pending)) return;
    const asked = request;
    const decision = allow ? "allow" : "deny";
    pending = decision;
    render();
    hostCall(bridge, "approval_decide", { id: request.id, allow, always }).then(
      () => {},
      ({ hostError: error }) => {
        // An outcome belongs to the request it answered: a newer one shown, or a deny that overtook
        // this allow, makes it old news.
        if (request !== asked || pending !== decision) return;
        const text = error === undefined || error === null ? NOT_SENT : errorText(error);
        pending = null;
        render(text === "cancelled" ? "Not confirmed." : text);
      },
    );
  }

  function render(note = "") {
    clearInterval(ticker);
    document.documentElement.dataset.approval = request ? String(request.id) : "";
    if (!request) {
      replace(sheet,
        h("h1", { id: "sheet-title" }, "Nothing to approve"),
        h("p", { class: "sheet-idle" }, "Requests from the Quvo helper that need your OK will show here."));
      return;
    }
    const mismatch = textMismatch(request);
    const clock = h("p", { class: "countdown", "aria-live": "off" });
    const tick = () => {
      const left = countdown(request, Date.now() / 1000);
      clock.textContent = left ? `Answer within ${minutesSeconds(left.seconds)}` : "";
      clock.classList.toggle("low", Boolean(left?.low));
    };
    tick();
    ticker = setInterval(tick, 1000);
    const button = (decision, label, allow, always, extra = {}) =>
      h("button", { type: "button", class: `decision ${decision}${decision === "allow" ? " primary" : ""}`, "data-decision": decision,
        disabled: (allow ? pending !== null : pending === "deny") || extra.disabled,
        onclick: () => decide(allow, always) }, label);
    replace(sheet,
      h("h1", { id: "sheet-title" }, "Quvo wants to use this computer"),
      h("dl", { class: "rows" }, approvalRows(request).map((row) =>
        h("div", { class: `row row-${row.name}` }, h("dt", {}, row.label), h("dd", { class: row.name }, row.value)))),
      mismatch && h("p", { class: "warning", role: "alert" },
        "The text shown does not match what would be typed. Allowing is turned off for this request."),
      clock,
      h("div", { class: "actions" },
        button("deny", "Deny", false, false),
        offersAlways(request) && button("always", "Always allow", true, true, { disabled: mismatch }),
        button("allow", "Allow once", true, false, { disabled: mismatch })),
      h("p", { class: "note", role: "status" }, note));
    if (!sheet.contains(document.activeElement)) sheet.querySelector("[data-decision=deny]")?.focus();
  }

  function show(next) {
    request = next && typeof next === "object" ? next : null;
    shownAt = performance.now();
    pending = null;
    render();
  }

  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !request) return;
    if (!escapeDenies({ repeat: event.repeat, busy: pending === "deny", shownAt, now: performance.now() })) return;
    event.preventDefault();
    decide(false, false);
  });

  render();
  bridge.listen("approval-current", show).catch((error) => traceFailure("listening to approval-current", error));
  hostCall(bridge, "approval_current").then((current) => current !== undefined && !failed && request === null && show(current));
  info.catch((error) => {
    failed = true;
    clearInterval(ticker);
    replace(root, errorView(error, { compact: true }));
  });
}
