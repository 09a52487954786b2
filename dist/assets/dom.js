// A tiny element helper: h("button", { class: "x", onclick: fn, "aria-label": "…" }, "text", child).
// Keys starting with "on" add listeners, "class" sets the class, "data-" and "aria-" and other
// attributes are set as attributes; false or null values are left out. Text is always text.

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2), value);
    else if (key === "class") el.className = value;
    else if (key === "value" || key === "checked" || key === "disabled" || key === "hidden") el[key] = value;
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

export function replace(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

const shownKeys = new WeakMap();

// Replaces `el`'s children with `build()` only when `key` differs from the one shown, so a timer
// that finds nothing new leaves the page alone. Focus inside `el` moves to the new control with the
// id or data-action of the one that had it, else to the first control. Answers whether it rebuilt.
export function update(el, key, build) {
  if (shownKeys.get(el) === key) return false;
  shownKeys.set(el, key);
  const had = el.contains(document.activeElement) ? document.activeElement : null;
  replace(el, build());
  if (had) {
    const same = had.id ? el.querySelector(`#${CSS.escape(had.id)}`)
      : had.dataset?.action ? el.querySelector(`[data-action="${CSS.escape(had.dataset.action)}"]`) : null;
    (same ?? el.querySelector("button, input, select, textarea, a[href]"))?.focus();
  }
  return true;
}

// The next update() of `el` rebuilds, whatever its key: after the user changed a control in it.
export function forgetShown(el) {
  shownKeys.delete(el);
}

// A labelled switch: a checkbox with role "switch" and its label.
export function toggle({ id, label, checked = false, disabled = false, onchange, hint = null }) {
  const input = h("input", { type: "checkbox", role: "switch", id, checked, disabled, onchange });
  return h("div", { class: "toggle" }, input, h("label", { for: id }, label), hint && h("p", { class: "hint" }, hint));
}

// A small section with a heading: the building block of the plain pages.
export function section(title, ...children) {
  return h("section", { class: "panel" }, h("h2", {}, title), ...children);
}

export function empty(text) {
  return h("p", { class: "empty" }, text);
}

export function raise(name, detail) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}
