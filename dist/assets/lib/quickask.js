// Quick Ask: the text a submission sends, the history of submissions, and the hand-off that lets
// the main window send the text at once while text from any link only fills the chat's input.
import { base64url, firstChars, isBlank, randomBytes } from "./text.js";

export const LONGEST_QUESTION = 4000;
const HISTORY_SIZE = 20;

// The text Enter sends, or null when there is nothing to send.
export function questionText(raw) {
  const text = firstChars(String(raw ?? "").trim(), LONGEST_QUESTION);
  return text === "" ? null : text;
}

// The last submissions, newest last, walked with the arrow keys.
export class QuestionHistory {
  #items = [];
  #cursor = 0;

  add(text) {
    if (this.#items.at(-1) !== text) this.#items.push(text);
    if (this.#items.length > HISTORY_SIZE) this.#items.shift();
    this.#cursor = this.#items.length;
  }

  get items() {
    return [...this.#items];
  }

  // The older entry (up) or the newer one (down); past the newest, an empty field.
  step(direction) {
    if (this.#items.length === 0) return null;
    this.#cursor = Math.min(this.#items.length, Math.max(0, this.#cursor + (direction === "up" ? -1 : 1)));
    return this.#items[this.#cursor] ?? "";
  }
}

export function newNonce() {
  return base64url(randomBytes(24));
}

// Where the main window goes with a question from Quick Ask.
export function handOffPath(text, nonce) {
  const query = new URLSearchParams([["q", firstChars(String(text ?? ""), LONGEST_QUESTION)], ["send", "1"], ["qn", nonce]]);
  return `/app?${query}`;
}

// The page's hand-off nonces: the current one (read only) and those already used.
export class HandOff {
  #nonce = "";
  #used = new Set();

  fresh() {
    this.#nonce = newNonce();
    return this.#nonce;
  }

  get nonce() {
    return this.#nonce;
  }

  // True once for a query that came from this page's own hand-off; the nonce is then spent.
  takeAutoSend(query) {
    const q = query.get("q");
    const qn = query.get("qn");
    if (query.get("send") !== "1" || isBlank(q) || this.#nonce.length < 16 || qn !== this.#nonce) return false;
    if (this.#used.has(qn)) return false;
    this.#used.add(qn);
    return true;
  }
}
