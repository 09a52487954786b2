// Every command the client calls, failing with "boom" and with "cancelled": swallowed, replaced by a
// default, shown (quietly when cancelled, where the user cancelled), or passed to the caller.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hostCall, ShownFailure } from "../../dist/assets/host/calls.js";

const EXPECTED = {
  ignored: ["window_ready", "open_chat_window", "window_set_chat", "window_set_sidebar", "chat_windows", "session_state", "notify",
    "set_tray_next", "pair_cancel", "pair_status", "quickask_submit", "quickask_hide", "approval_current"],
  default: [["computer_state", null], ["computer_full_access_get", false], ["coding_keys", {}], ["runner_status", null],
    ["factory_bridge", null], ["windows_reopen", true], ["server_discover", null]],
  quiet: ["pair_start", "approver_enroll", "node_control", "computer_request_access", "computer_full_access_set", "computer_set_browser"],
  shown: ["runner_set", "runner_set_preferred", "update_check", "update_install", "approval_decide", "local_login", "remove_computer"],
  passed: ["app_info", "secret_get", "secret_set", "secret_delete", "pick_files", "read_picked", "save_file_target", "save_file",
    "open_external", "copy_text", "native_approve", "computer_add_folder", "coding_key_set", "coding_key_clear", "coding_key_check"],
};

const failing = (error) => ({ invoke: async () => { throw error; } });

test("failures by command", async () => {
  for (const error of [new Error("boom"), "boom", "cancelled"]) {
    const text = typeof error === "string" ? error : error.message;
    for (const command of EXPECTED.ignored) assert.equal(await hostCall(failing(error), command), undefined, command);
    for (const [command, value] of EXPECTED.default) assert.deepEqual(await hostCall(failing(error), command), value, command);
    for (const command of [...EXPECTED.quiet, ...EXPECTED.shown]) {
      const quiet = EXPECTED.quiet.includes(command) && text === "cancelled";
      await assert.rejects(hostCall(failing(error), command), (e) => e instanceof ShownFailure && e.text === (quiet ? null : text), command);
    }
    for (const command of EXPECTED.passed) await assert.rejects(hostCall(failing(error), command), (e) => e === error, command);
  }
  await assert.rejects(hostCall(failing("No app data folder."), "server_choose"),
    (e) => e.text === "The server could not be changed. Try again.", "the host's text is never shown");
  const defaults = await hostCall(failing("boom"), "coding_keys");
  defaults.x = 1;
  assert.deepEqual(await hostCall(failing("boom"), "coding_keys"), {}, "each default is a fresh value");
});

test("answers pass through", async () => {
  assert.deepEqual(await hostCall({ invoke: async (c, a) => ({ c, a }) }, "computer_state", { fresh: true }),
    { c: "computer_state", a: { fresh: true } });
});
