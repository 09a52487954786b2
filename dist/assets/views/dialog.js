// Modal dialogs of the page: the page's own confirmation, and a frame for small forms. Escape and
// the cancel button close them; focus returns to where it was.
import { h } from "../dom.js";

export function openDialog({ title, body = [], actions = [], onClose = () => {}, labelledBy = "dialog-title" }) {
  const before = document.activeElement;
  const dialog = h("dialog", { class: "dialog", "aria-labelledby": labelledBy },
    h("h2", { id: labelledBy }, title), ...body, h("div", { class: "actions" }, ...actions));
  dialog.addEventListener("close", () => {
    dialog.remove();
    onClose(dialog.returnValue);
    before?.focus?.();
  });
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

// Answers true when the user confirmed.
export function confirmDialog({ title, text, confirm, danger = false }) {
  return new Promise((resolve) => {
    let answer = false;
    const dialog = openDialog({
      title,
      body: [h("p", {}, text)],
      actions: [
        h("button", { type: "button", onclick: () => dialog.close() }, "Cancel"),
        h("button", { type: "button", class: danger ? "danger" : "primary", onclick: () => { answer = true; dialog.close(); } }, confirm),
      ],
      onClose: () => resolve(answer),
    });
  });
}
