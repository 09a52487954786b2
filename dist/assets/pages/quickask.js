// The Quick Ask window: one text field. Enter hands the question to the main window, the arrows walk
// the last questions, Escape hides the window.
import { h, replace } from "../dom.js";
import { questionText, QuestionHistory } from "../lib/quickask.js";
import { errorView } from "../views/screens.js";
import { hostCall, traceFailure } from "../host/calls.js";

export function startQuickAsk(root, bridge, info) {
  const history = new QuestionHistory();
  const field = h("input", {
    type: "text", id: "quickask-field", class: "quickask-field", autocomplete: "off", spellcheck: "true",
    placeholder: "Ask Quvo anything…", "aria-label": "Ask Quvo",
  });
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      const text = questionText(field.value);
      if (text === null) return;
      history.add(text);
      field.value = "";
      hostCall(bridge, "quickask_submit", { text });
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      const entry = history.step(event.key === "ArrowUp" ? "up" : "down");
      if (entry === null) return;
      event.preventDefault();
      field.value = entry;
    } else if (event.key === "Escape") {
      event.preventDefault();
      hostCall(bridge, "quickask_hide");
    }
  });
  const form = h("form", { class: "quickask", role: "search", "data-drag-region": true, onsubmit: (e) => e.preventDefault() },
    h("span", { class: "quickask-mark", "aria-hidden": "true" }), field);
  replace(root, form);
  field.focus();

  bridge.listen("quickask-shown", () => {
    field.focus();
    field.select();
  }).catch((error) => traceFailure("listening to quickask-shown", error));
  info.catch((error) => replace(root, errorView(error, { compact: true })));
}
