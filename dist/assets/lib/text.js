// Small text helpers shared by the pure modules. Lengths count Unicode characters, not UTF-16 units,
// so a cut never splits a character in two.

export function chars(text) {
  return Array.from(String(text ?? ""));
}

export function charCount(text) {
  return chars(text).length;
}

// The first `n` characters.
export function firstChars(text, n) {
  const all = chars(text);
  return all.length <= n ? String(text ?? "") : all.slice(0, n).join("");
}

// A text longer than `n` keeps n - 1 characters and ends in "…".
export function cut(text, n) {
  const all = chars(text);
  return all.length <= n ? all.join("") : all.slice(0, n - 1).join("") + "…";
}

export function isBlank(text) {
  return typeof text !== "string" || text.trim() === "";
}

// Unpadded base64url of bytes.
export function base64url(bytes) {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function randomBytes(n) {
  const bytes = new Uint8Array(n);
  globalThis.crypto.getRandomValues(bytes);
  return bytes;
}

// Seconds as minutes:seconds ("4:05").
export function minutesSeconds(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The message of whatever a rejected call or a thrown value carries.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  if (error === undefined || error === null) return "Something went wrong.";
  try {
    return typeof error === "object" ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}
