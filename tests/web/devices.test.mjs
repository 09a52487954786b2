// The devices page's account of this computer: the line for each state the host reports, and only
// the actions that apply to it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { computerLine, computerActions } from "../../dist/assets/views/devices.js";

const up = { paired: true, reachable: true, name: "vm", link: { state: "connected" } };

test("the line says what the host reports: revoked, stopped, a link that is down", () => {
  const cases = [
    [null, "The Quvo helper on this computer did not answer."],
    [{ paired: true, revoked: true, reachable: false }, "This computer was disconnected from your account."],
    [{ paired: false }, "This computer is not connected to your account."],
    [{ paired: true, reachable: false, name: "" }, "Connected as desk, but the helper is not running."],
    [{ ...up, stopped: true }, "Connected as vm. Computer control is stopped: Quvo can’t act on this computer until you turn it back on."],
    [{ ...up, link: { state: "backoff", next_retry_s: 4, last_error: "Connection refused" } }, "Connected as vm, but it can’t reach Quvo right now."],
    [{ ...up, link: { state: "connecting", last_error: "Connection refused" } }, "Connected as vm, but it can’t reach Quvo right now."],
    [{ ...up, link: { state: "connecting", last_error: null } }, "Connected as vm."],
    [up, "Connected as vm."],
  ];
  for (const [state, line] of cases) assert.equal(computerLine(state, "desk"), line, JSON.stringify(state));
});

test("actions: a connected computer is not connected again; one that is not connected has nothing to sign out", () => {
  const cases = [
    [up, true, ["sign-out"]],
    [{ ...up, revoked: true }, true, ["connect", "show-code", "sign-out"]],
    [{ paired: false, revoked: true }, true, ["connect", "show-code"]],
    [{ paired: false }, true, ["connect", "show-code"]],
    [{ paired: false }, false, []],
    [null, true, ["connect", "show-code", "sign-out"]],
  ];
  for (const [state, node, actions] of cases) assert.deepEqual(computerActions(state, node), actions, JSON.stringify(state));
});
