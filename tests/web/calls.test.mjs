// Every command the client calls, failing with "boom" and with "cancelled": swallowed, replaced by a
// default, shown (quietly when cancelled, where the user cancelled), or passed to the caller; each
// call goes through that table, and a failure nobody is shown leaves a trace.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { hostCall, ShownFailure } from "../../dist/assets/host/calls.js";

const EXPECTED = {
  ignored: ["window_ready", "open_chat_window", "window_set_chat", "window_set_sidebar", "chat_windows", "session_state", "notify",
    "set_tray_next", "pair_cancel", "pair_status", "quickask_submit", "quickask_hide", "approval_current"],
  default: [["computer_state", null], ["computer_full_access_get", false], ["coding_keys", {}], ["runner_status", null],
    ["factory_bridge", null], ["windows_reopen", true], ["server_discover", null]],
  quiet: ["pair_start", "approver_enroll", "node_control", "computer_request_access", "computer_full_access_set", "computer_set_browser",
    "native_approve"],
  shown: ["runner_set", "runner_set_preferred", "update_check", "update_install", "approval_decide", "local_login", "remove_computer"],
  passed: ["app_info", "secret_get", "secret_set", "secret_delete", "pick_files", "read_picked", "save_file_target", "save_file",
    "open_external", "copy_text", "computer_add_folder", "coding_key_set", "coding_key_clear", "coding_key_check"],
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

test("a swallowed or defaulted failure leaves a trace; a shown or passed one is left to its caller", async (t) => {
  const traced = [];
  t.mock.method(console, "warn", (line) => traced.push(line));
  for (const command of [...EXPECTED.ignored, ...EXPECTED.default.map(([c]) => c)]) {
    traced.length = 0;
    await hostCall(failing("boom"), command);
    assert.deepEqual(traced, [`${command} failed: boom`]);
  }
  traced.length = 0;
  for (const command of [...EXPECTED.shown, ...EXPECTED.passed]) await hostCall(failing("boom"), command).catch(() => null);
  assert.deepEqual(traced, []);
  await assert.rejects(hostCall(failing(null), "approval_decide"), (e) => e.hostError === null, "the host's own rejection stays readable");
});

// Source files of the client, for the two rules every module keeps.
function sources(dir = new URL("../../dist/assets/", import.meta.url).pathname) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? sources(join(dir, entry.name)) : entry.name.endsWith(".js") ? [join(dir, entry.name)] : []);
}

test("every host command goes through the failure table, and no rejection is dropped without a word", () => {
  const commands = Object.values(EXPECTED).flat().map((c) => (Array.isArray(c) ? c[0] : c));
  for (const file of sources()) {
    const text = readFileSync(file, "utf8");
    const name = file.slice(file.indexOf("dist/"));
    if (!/host\/(calls|http|bridge)\.js$/.test(file)) {
      for (const command of commands)
        assert.equal(new RegExp(`invoke(Raw)?\\(\\s*"${command}"`).test(text), false, `${name} calls ${command} around the table`);
    }
    // Empty handlers stand only where the same promise is handled elsewhere, and say so.
    for (const line of text.split("\n").filter((l) => /catch\(\(\) => \{\}\)/.test(l)))
      assert.match(line, /\/\/ /, `${name}: ${line.trim()}`);
  }
});
