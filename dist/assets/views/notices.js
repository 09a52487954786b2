// Notices above the application: the update that is ready, the key store that waits for the user,
// and short messages of the views.
import { h, replace } from "../dom.js";
import { errorText } from "../lib/text.js";
import { ShownFailure } from "../host/calls.js";

// Each notice answers its node and the function that ends what it listens to.
export function updateNotice(app) {
  const box = h("div", { class: "notice update-notice", role: "status", hidden: true });
  const stop = app.adapter.onUpdate((version) => {
    const failed = h("span", { class: "error", role: "alert", hidden: true });
    replace(box, h("p", {}, `Quvo AI ${version} is ready.`),
      h("button", { type: "button", class: "primary", onclick: async () => {
        failed.hidden = true;
        try {
          await app.call("update_install");
        } catch (error) {
          // The reason is part of the message: a tooltip is missed by the keyboard and by screen readers.
          failed.textContent = `The update could not be installed. ${errorText(error)}`;
          failed.hidden = false;
        }
      } }, "Restart to update"), failed,
      h("button", { type: "button", class: "icon-button", "aria-label": "Later", onclick: () => (box.hidden = true) }, "×"));
    box.hidden = false;
  });
  return { node: box, stop };
}

export function keyStoreNotice() {
  const box = h("div", { class: "notice keystore-notice", role: "status", hidden: true },
    h("p", {}, "Waiting for this computer’s key store. Unlock it if it asks for your password."));
  const follow = (event) => (box.hidden = event.detail !== true);
  window.addEventListener("quvo:keychain-wait", follow);
  return { node: box, stop: () => window.removeEventListener("quvo:keychain-wait", follow) };
}

// Shows a failed call as its policy says: a ShownFailure without text is a cancel the user made.
export function notifyFailure(app, error) {
  const text = error instanceof ShownFailure ? error.text : errorText(error);
  if (text) app.notify(text, "error");
}

// A short message at the bottom of the window; errors stay until dismissed.
export function showNotice(container, text, kind = "info") {
  const close = h("button", { type: "button", class: "icon-button", "aria-label": "Dismiss" }, "×");
  const item = h("div", { class: `toast ${kind}`, role: kind === "error" ? "alert" : "status" }, h("p", {}, text), close);
  close.addEventListener("click", () => item.remove());
  container.append(item);
  if (kind !== "error") setTimeout(() => item.remove(), 6000);
  return item;
}
