// Desktop notifications: when the page raises them, with which texts and paths, how often, and
// which paths a click on one may open.
import { hostCall } from "../host/calls.js";

export const DEVICE_NOTIFICATIONS_KEY = "quvo:notifications:device";
export const REPEAT_WINDOW_MS = 60_000;

// Only paths of this application; "//" never passes, so a click cannot leave the page.
export function noticePathAllowed(path) {
  return typeof path === "string" && /^\/app([/?#]|$)/.test(path);
}

export function notificationMode(flags, storage) {
  let on = false;
  try {
    on = storage?.getItem(DEVICE_NOTIFICATIONS_KEY) === "1";
  } catch {}
  return flags.platform === "desktop" && on ? "local" : "off";
}

function queryValue(value) {
  return new URLSearchParams([["", String(value ?? "")]]).toString().slice(1);
}

const BODIES = {
  "needs-ok": "A chat needs your OK.",
  finished: "A chat finished.",
  failed: "A chat stopped with an error.",
  "helper-question": "A helper asks a question.",
  "helper-ok": "A helper needs your OK.",
  reminder: "A reminder is ready.",
  "instance-ready": "Your Quvo is ready to use.",
};

// The notify arguments for one kind: { title, body, chatId, path }.
export function notice(kind, { chatId = null, runId = null, memberId = null } = {}) {
  let path = "/app";
  if (kind === "helper-question" || kind === "helper-ok")
    path = `/app?s=${queryValue(chatId)}&helper=${queryValue(runId)}:${queryValue(memberId)}`;
  else if (chatId && kind !== "instance-ready") path = `/app?s=${queryValue(chatId)}`;
  const title = kind === "instance-ready" ? "Quvo is ready" : "Quvo AI";
  return { title, body: BODIES[kind], chatId: new URLSearchParams(path.split("?")[1] ?? "").get("s"), path };
}

// Decides which notices go out: one per chat, run and kind; requests for the user's OK and helper
// requests at most once a minute per chat; none for the chat this window shows while it has focus.
export class Notifier {
  #sent = new Set();
  #lastRequest = new Map();

  constructor({ bridge, now = () => Date.now() }) {
    this.bridge = bridge;
    this.now = now;
  }

  raise(kind, ids, page) {
    const item = notice(kind, ids);
    if (page.mode !== "local" || page.excluded?.(ids)) return false;
    if (page.visible && page.focused && item.chatId && item.chatId === page.shownChat) return false;
    const key = `${ids.chatId ?? ""}|${ids.runId ?? ""}|${kind}`;
    if (this.#sent.has(key)) return false;
    if (kind === "needs-ok" || kind === "helper-ok" || kind === "helper-question") {
      const last = this.#lastRequest.get(ids.chatId ?? "");
      if (last !== undefined && this.now() - last < REPEAT_WINDOW_MS) return false;
      this.#lastRequest.set(ids.chatId ?? "", this.now());
    }
    this.#sent.add(key);
    hostCall(this.bridge, "notify", item);
    return true;
  }
}
