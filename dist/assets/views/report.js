// The problem report: what went wrong, an optional screenshot, sent to the service or by e-mail.
import { h } from "../dom.js";
import { ACCEPT_SCREENSHOT, pickFiles } from "../lib/files.js";
import { errorText } from "../lib/text.js";
import { openOutside } from "../host/links.js";
import { traceFailure } from "../host/calls.js";
import { openDialog } from "./dialog.js";

export const SUPPORT_ADDRESS = "support@morlu.ai";

function reportText(app, { description = "", error = "" }) {
  return [description, "", `Quvo AI ${app.info?.version ?? ""} on ${app.info?.os ?? "?"}`, `Page: ${location.pathname}`,
    error && `Error: ${error}`].filter((line) => line !== false).join("\n");
}

export function mailReport(app, details) {
  const url = `mailto:${SUPPORT_ADDRESS}?subject=${encodeURIComponent("Problem report")}&body=${encodeURIComponent(reportText(app, details))}`;
  return openOutside(app.bridge, url, { fallback: true });
}

export function openReport(app, { error = "" } = {}) {
  let screenshot = null;
  const text = h("textarea", { id: "report-text", rows: 5, required: true });
  const shot = h("p", { class: "hint", role: "status" }, "No screenshot attached.");
  const status = h("p", { class: "note", role: "status" });
  const attach = h("button", { type: "button", onclick: async () => {
    // A failed or cancelled pick leaves the report without a screenshot.
    const files = await pickFiles(app.bridge, ACCEPT_SCREENSHOT).catch((error) => {
      traceFailure("the screenshot pick", error);
      return [];
    });
    screenshot = files[0] ?? null;
    shot.textContent = screenshot ? `Screenshot: ${screenshot.name}` : "No screenshot attached.";
  } }, "Attach a screenshot…");
  const send = h("button", { type: "submit", class: "primary" }, "Send report");
  const form = h("form", { class: "form", onsubmit: async (event) => {
    event.preventDefault();
    send.disabled = true;
    try {
      await app.backend.sendReport({ text: reportText(app, { description: text.value, error }), screenshot });
      dialog.close();
      app.notify("Thank you. Your report was sent.");
    } catch (failure) {
      status.textContent = `${errorText(failure)} You can send it by e-mail instead.`;
    } finally {
      send.disabled = false;
    }
  } },
    h("label", { for: "report-text" }, "What went wrong?"), text, h("div", { class: "row-actions" }, attach, shot), status,
    h("div", { class: "actions" },
      h("button", { type: "button", onclick: () => dialog.close() }, "Cancel"),
      h("button", { type: "button", onclick: async () => {
        // Without a mail program nothing opens; the address is then shown to write to by hand.
        const opened = await mailReport(app, { description: text.value, error });
        status.textContent = opened ? `Your e-mail program should open a message to ${SUPPORT_ADDRESS}.`
          : `No e-mail program opened. Write to ${SUPPORT_ADDRESS}; the text above can be copied into your message.`;
      } }, "Send by e-mail"),
      send));
  const dialog = openDialog({ title: "Report a problem", body: [form], labelledBy: "report-title" });
  text.focus();
  return dialog;
}
