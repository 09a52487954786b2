// What a page does when a host call fails, command by command: the rejection is swallowed, replaced
// by a default answer, shown to the user (a "cancelled" never shown where the user cancelled
// themselves), or passed to the caller as it is.
import { errorText } from "../lib/text.js";

const IGNORED = ["window_ready", "open_chat_window", "window_set_chat", "window_set_sidebar", "chat_windows", "session_state",
  "notify", "set_tray_next", "pair_cancel", "pair_status", "quickask_submit", "quickask_hide", "approval_current"];
const DEFAULTS = { computer_state: null, computer_full_access_get: false, coding_keys: {}, runner_status: null,
  factory_bridge: null, windows_reopen: true, server_discover: null };
const SHOWN_UNLESS_CANCELLED = ["pair_start", "approver_enroll", "node_control", "computer_request_access",
  "computer_full_access_set", "computer_set_browser", "native_approve", "computer_resume"];
const SHOWN = ["runner_set", "runner_set_preferred", "update_check", "update_install", "approval_decide", "local_login",
  "remove_computer", "server_choose"];

// The client's own line where the host's text is never shown.
const OWN_TEXT = { server_choose: "The server could not be changed. Try again." };

export function failurePolicy(command) {
  if (IGNORED.includes(command)) return { kind: "ignored" };
  if (Object.hasOwn(DEFAULTS, command)) return { kind: "default", value: DEFAULTS[command] };
  if (SHOWN_UNLESS_CANCELLED.includes(command)) return { kind: "shown", quietWhenCancelled: true };
  if (SHOWN.includes(command)) return { kind: "shown", quietWhenCancelled: false };
  return { kind: "passed" };
}

// A failure to show: `text` is what the user sees, or null when nothing is shown; `hostError` is what
// the host rejected with.
export class ShownFailure extends Error {
  constructor(text, hostError = undefined) {
    super(text ?? "");
    this.text = text;
    this.hostError = hostError;
  }
}

// A failure nobody is shown still leaves a trace in the page's console (the web inspector, and the
// host's log where it keeps the page's messages).
export function traceFailure(what, error) {
  globalThis.console?.warn?.(`${what} failed: ${errorText(error)}`);
}

// Calls a command and applies its failure policy: ignored and defaulted failures answer the
// default (undefined when ignored) and are traced, shown ones reject with a ShownFailure, others as
// the host did.
// `rawHeaders` makes it the raw-body call: `args` are then the body's bytes.
export async function hostCall(bridge, command, args = {}, rawHeaders = null) {
  try {
    return await (rawHeaders ? bridge.invokeRaw(command, args, rawHeaders) : bridge.invoke(command, args));
  } catch (error) {
    const policy = failurePolicy(command);
    if (policy.kind === "ignored" || policy.kind === "default") traceFailure(command, error);
    if (policy.kind === "ignored") return undefined;
    if (policy.kind === "default") return structuredClone(policy.value);
    if (policy.kind === "passed") throw error;
    const text = OWN_TEXT[command] ?? errorText(error);
    throw new ShownFailure(policy.quietWhenCancelled && text === "cancelled" ? null : text, error);
  }
}
