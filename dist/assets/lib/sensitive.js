// Which helper requests need the user's confirmation on this device before an allow is sent.
import { hostCall, ShownFailure } from "../host/calls.js";

const WORDS = /\b(pay|payment|checkout|purchase|buy|merge|release|deploy|sign|cancel|delete|transfer|wire|send\s+money)\b/i;

export function isSensitive(request) {
  if (request.hold === true || request.sensitive === true) return true;
  if (request.sensitive !== undefined && request.sensitive !== null) return false;
  return WORDS.test(String(request.description ?? "")) || WORDS.test(String(request.command ?? ""));
}

// The description without its markdown: emphasis, code marks, headings, quotes and link targets.
export function plainText(markdown) {
  return String(markdown ?? "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s{0,3}(#{1,6}|>)\s*/gm, "")
    .replace(/[*_~`]+/g, "")
    .trim();
}

// Asks the host for native confirmation when it applies. Answers the allow to send: "once", the
// user's own choice, or null when nothing may be sent. A confirmation this computer could not make
// (its authorisation service is down, say) rejects with the reason to show; a dismissed one is null.
export async function confirmAllow(bridge, request, choice, nativeApproval) {
  if (!nativeApproval || !isSensitive(request)) return choice;
  const body = plainText(request.description) || (request.command ? String(request.command) : "") || null;
  let answer;
  try {
    answer = await hostCall(bridge, "native_approve", { title: "Confirm with your device", body, rows: [] });
  } catch (error) {
    if (error instanceof ShownFailure && error.text) throw error;
    return null;
  }
  if (answer === "unavailable") return "once";
  if (answer === null || answer === undefined || answer === "deny") return null;
  return choice;
}
