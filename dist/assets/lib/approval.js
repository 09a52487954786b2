// The approval sheet's rows, countdown, mismatch warning and the rule for Escape.
import { charCount, cut } from "./text.js";

export const ESCAPE_GRACE_MS = 400;

const text = (value) => (typeof value === "string" ? value : "");

// [{ name, label, value }] for what the request shows, in order.
export function approvalRows(request) {
  const rows = [];
  const app = text(request.app), bundle = text(request.bundle_id);
  if (app || bundle) {
    const value = app && bundle && app !== bundle ? `${app} (${bundle})` : app || bundle;
    rows.push({ name: "app", label: "Application", value });
  }
  const role = text(request.role), label = text(request.label);
  if (role || label) rows.push({ name: "element", label: "Element", value: [role, cut(label, 120)].filter(Boolean).join(": ") });
  if (typeof request.text_preview === "string" || typeof request.text_length === "number") {
    const count = typeof request.text_length === "number" ? request.text_length : charCount(request.text_preview);
    const words = `${count} ${count === 1 ? "character" : "characters"}`;
    const preview = text(request.text_preview);
    rows.push({ name: "text", label: "Text", value: preview ? `${words}: “${cut(preview, 200)}”` : words });
  }
  rows.push({ name: "summary", label: "Request", value: cut(text(request.summary), 400) });
  return rows;
}

// The time left as { seconds, low } while it is above 0 and at most the request's time-out; else null.
export function countdown(request, nowSeconds) {
  if (typeof request.ts !== "number" || typeof request.timeout_s !== "number") return null;
  const seconds = Math.ceil(request.ts + request.timeout_s - nowSeconds);
  if (seconds <= 0 || seconds > request.timeout_s) return null;
  return { seconds, low: seconds <= 10 };
}

// True when the text shown to the user may not be the text that will be typed.
export function textMismatch(request) {
  const preview = request.text_preview;
  if (typeof preview !== "string") return false;
  if (!text(request.summary).includes(preview)) return true;
  return typeof request.text_length === "number" && request.text_length < charCount(preview);
}

export function offersAlways(request) {
  return request.grant === "session";
}

// Escape denies only a fresh key press, with no decision on its way, after the grace period.
export function escapeDenies({ repeat, busy, shownAt, now }) {
  return !repeat && !busy && now - shownAt >= ESCAPE_GRACE_MS;
}
