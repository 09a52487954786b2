// The node banner: its need table and its calls through a fake bridge, each failing with "boom" and
// with "cancelled".
import { test } from "node:test";
import assert from "node:assert/strict";
import { bannerNeed, busyLine, explainLinkError, codeTimeLeft, NodeBanner } from "../../dist/assets/lib/banner.js";

test("banner need, in order", () => {
  const up = { paired: true, reachable: true };
  const now = 1000;
  const cases = [
    [{ node: false, state: { paired: false } }, null],
    [{ node: true, state: null }, null],
    [{ node: true, state: { paired: false } }, { kind: "connect" }],
    [{ node: true, state: { paired: true, revoked: true } }, { kind: "revoked" }],
    [{ node: true, state: { ...up, link: { state: "revoked" } } }, { kind: "revoked" }],
    [{ node: true, state: { ...up, stopped: true, link: { state: "backoff", next_retry_s: 3 } } }, { kind: "paused" }],
    [{ node: true, state: { paired: true, reachable: false, stopped: true, helper: "missing" } },
      { kind: "offline", why: "node-down", explain: null }],
    [{ node: true, state: { ...up, link: { state: "stopped", last_error: "dns lookup failed" } } },
      { kind: "offline", why: "stopped", explain: "network" }],
    [{ node: true, state: { ...up, link: { state: "backoff", next_retry_s: 4.2, last_error: "read timed out" } } },
      { kind: "offline", why: "retrying", explain: "timeout", retryIn: 5 }],
    [{ node: true, state: { ...up, link: { state: "backoff", next_retry_s: 0 } } }, { kind: "offline", why: "unreachable", explain: null }],
    [{ node: true, state: { ...up, link: { state: "connecting", since: 979 } } }, { kind: "offline", why: "unreachable", explain: null }],
    [{ node: true, state: { ...up, link: { state: "connecting", since: 980 } } }, null],
    [{ node: true, state: { ...up, link: { state: "connected" } }, check: false }, { kind: "connect" }],
    [{ node: true, state: { ...up, approver: "needs_enrolment" } }, { kind: "enroll" }],
    [{ node: true, state: { ...up, approver: "mismatch" }, check: true }, { kind: "mismatch" }],
    [{ node: true, state: { ...up, accessibility: false } }, null],
    [{ node: true, macos: true, state: { ...up, accessibility: false } }, { kind: "access", pane: "accessibility" }],
    [{ node: true, macos: true, state: { ...up, screenRecording: false } }, { kind: "access", pane: "screen" }],
    [{ node: true, state: { paired: true, reachable: false, helper: "missing" } }, { kind: "offline", why: "node-down", explain: null }],
    [{ node: true, state: { paired: true, reachable: false, helper: "starting" }, check: false }, { kind: "connect" }],
    [{ node: true, state: { paired: true, reachable: false, helper: "starting" } }, null],
  ];
  for (const [input, expected] of cases)
    assert.deepEqual(bannerNeed({ nowSeconds: now, ...input }), expected, JSON.stringify(input));
});

test("link errors and code expiry", () => {
  for (const [text, expected] of [["Connection timed out", "timeout"], ["TIMEOUT", "timeout"], ["getaddrinfo ENOTFOUND", "network"],
    ["connection refused", "network"], ["No route to host", "network"], ["bad certificate", null], [null, null]])
    assert.equal(explainLinkError(text), expected, String(text));
  const pairing = { shownAt: 10_000, expiresIn: 120 };
  for (const [now, expected] of [[10_000, "2:00"], [10_001, "2:00"], [69_500, "1:01"], [129_001, "0:01"], [130_000, null]])
    assert.equal(codeTimeLeft(pairing, now), expected, String(now));
});

function fakeBridge(answers) {
  const calls = [];
  return {
    calls,
    names: () => calls.map(([c]) => c),
    invoke: async (command, args) => {
      calls.push([command, args]);
      const a = answers[command];
      if (a instanceof Error || a === "cancelled") throw a;
      return typeof a === "function" ? a(args) : a ?? null;
    },
  };
}

function banner(answers, extra = {}) {
  const bridge = fakeBridge(answers);
  const approved = [];
  const b = new NodeBanner({
    bridge,
    backend: { accountCheck: async () => extra.check ?? null, approvePairCode: async (code) => { approved.push(code); if (extra.approve) throw extra.approve; } },
    flags: { node: true, localCli: false }, deviceName: "desk", quiet: extra.quiet ?? false,
    signedIn: () => extra.signedIn ?? true, visible: () => true, now: () => 1_000_000, sleep: async () => {},
  });
  return { b, bridge, approved };
}

test("actions whose failure is shown unless it is cancelled", async () => {
  const cases = [
    ["restart", "node_control", { action: "restart" }],
    ["enroll", "approver_enroll", {}],
    ["connect", "pair_start", {}],
    ["reconnect", "pair_start", { force: true }],
  ];
  for (const [action, command, args] of cases) {
    for (const [failure, shown] of [[new Error("boom"), "boom"], ["cancelled", null]]) {
      const { b, bridge } = banner({ [command]: failure, pair_status: { state: "idle" } });
      await b.act(action);
      assert.equal(b.error, shown, `${action} ${failure}`);
      assert.equal(b.busy, false);
      assert.deepEqual(bridge.calls.find(([c]) => c === command), [command, args]);
    }
  }
  const { b, bridge } = banner({ node_control: null, computer_state: { paired: true } });
  await b.act("restart");
  assert.deepEqual(bridge.names(), ["node_control", "computer_state"], "the state is read again after a restart");
});

test("a failed pair_start follows a pairing that is running anyway", async () => {
  const { b } = banner({ pair_start: new Error("busy"), pair_status: { state: "code", code: "ABCD", shownAt: 1, expiresIn: 60 } });
  await b.act("show-code");
  assert.equal(b.error, null);
  assert.equal(b.pairing.code, "ABCD");
  assert.equal(b.pairing.following, true);
});

test("a code is approved through the backend unless the user asked to see it; a failed approval cancels", async () => {
  const auto = banner({ pair_start: null });
  await auto.b.act("connect");
  await auto.b.onPairing({ state: "code", code: "C1", shownAt: 1, expiresIn: 60 });
  await auto.b.onPairing({ state: "code", code: "C1", shownAt: 1, expiresIn: 60 });
  assert.deepEqual(auto.approved, ["C1"], "one approval per code");

  const failing = banner({ pair_start: null }, { approve: new Error("The service did not answer.") });
  await failing.b.act("connect");
  await failing.b.onPairing({ state: "code", code: "C2" });
  assert.equal(failing.b.error, "The service did not answer.");
  assert.equal(failing.b.pairing.following, false);
  assert.ok(failing.bridge.names().includes("pair_cancel"));

  const shown = banner({ pair_start: null });
  await shown.b.act("show-code");
  await shown.b.onPairing({ state: "code", code: "C3", shownAt: 5, expiresIn: 300 });
  assert.deepEqual(shown.approved, []);
  assert.equal(shown.b.pairing.code, "C3");

  const other = banner({});
  await other.b.onPairing({ state: "starting" });
  await other.b.onPairing({ state: "code", code: "C4", shownAt: 5, expiresIn: 300 });
  assert.deepEqual(other.approved, [], "a pairing another window started is not approved here");
  assert.ok(!other.bridge.names().includes("pair_cancel"));
  assert.equal(other.b.pairing.code, "C4");
});

test("pairing ends: failed reasons, done with the approving account, events while not following", async () => {
  const cases = [
    [{ state: "failed", reason: "expired" }, "The pairing code expired. Try again.", ["retry"]],
    [{ state: "failed", reason: "denied" }, "The pairing was declined.", ["retry"]],
    [{ state: "failed", reason: "already_paired" }, "This computer is already paired with an account.", ["reconnect"]],
    [{ state: "failed", reason: "upgrade_required" }, "Connecting more computers needs a plan upgrade.", ["upgrade"]],
    [{ state: "failed", reason: "other", message: "Node said no." }, "Node said no.", ["retry"]],
  ];
  for (const [status, error, offers] of cases) {
    const { b } = banner({ pair_start: null });
    await b.act("connect");
    await b.onPairing(status);
    assert.deepEqual([b.error, b.pairing.offers, b.pairing.following], [error, offers, false]);
  }
  const idle = banner({});
  await idle.b.onPairing({ state: "failed", reason: "expired" });
  await idle.b.onPairing({ state: "done", approvedBy: "x@example.com" });
  assert.deepEqual([idle.b.error, idle.b.notice], [null, null], "only a followed pairing ends");

  const done = banner({ pair_start: null, computer_state: { paired: true, reachable: true } });
  await done.b.act("connect");
  await done.b.onPairing({ state: "done", approvedBy: "ann@example.com" });
  assert.deepEqual(done.b.notice, { approvedBy: "ann@example.com" });
  assert.equal(done.bridge.names().at(-1), "computer_state");
  await done.b.act("disconnect");
  assert.deepEqual(done.bridge.names().slice(-2), ["remove_computer", "computer_state"]);
});

test("polls read the state with defaults, check the account every minute, and connect by themselves once", async () => {
  for (const failure of [new Error("boom"), "cancelled"]) {
    const { b } = banner({ computer_state: failure });
    await b.poll();
    assert.equal(b.computer, null);
    assert.equal(b.need(), null);
  }
  const signedOut = banner({ computer_state: { paired: false } }, { signedIn: false });
  await signedOut.b.poll();
  assert.deepEqual(signedOut.bridge.calls, []);

  const auto = banner({ computer_state: { paired: false, autoConnect: true }, pair_start: null }, { check: false });
  await auto.b.poll();
  await auto.b.poll();
  assert.equal(auto.bridge.names().filter((c) => c === "pair_start").length, 1);
  const quiet = banner({ computer_state: { paired: false, autoConnect: true }, pair_start: null }, { check: false, quiet: true });
  await quiet.b.poll();
  assert.equal(quiet.bridge.names().includes("pair_start"), false);
  const unchecked = banner({ computer_state: { paired: false, autoConnect: true }, pair_start: null });
  await unchecked.b.poll();
  assert.equal(unchecked.bridge.names().includes("pair_start"), false, "no account answer yet: no automatic connect");
});

test("connecting a computer that is already paired says so and does not pair; a revoked one pairs anew", async () => {
  const { b, bridge } = banner({ computer_state: { paired: true, name: "" } });
  await b.connectThisComputer();
  assert.equal(b.error, "This computer is already connected as desk.");
  assert.equal(bridge.names().includes("pair_start"), false);
  const revoked = banner({ computer_state: { paired: true, revoked: true, name: "vm" }, pair_start: null });
  await revoked.b.connectThisComputer();
  assert.equal(revoked.b.error, null);
  assert.deepEqual(revoked.bridge.calls.find(([c]) => c === "pair_start"), ["pair_start", {}]);
  assert.equal(revoked.b.pairing.following, true);
});

test("a stopped computer is turned back on from the banner, and the state read again", async () => {
  for (const [answer, shown] of [[null, null], [new Error("Turn control back on from this computer."), "Turn control back on from this computer."]]) {
    const { b, bridge } = banner({ computer_resume: answer, computer_state: { paired: true, reachable: true, stopped: true } });
    await b.act("resume");
    assert.equal(b.error, shown);
    assert.deepEqual(bridge.names(), shown ? ["computer_resume"] : ["computer_resume", "computer_state"]);
  }
});

test("shown: signed in, not dismissed; in a chat window only while busy or showing a code", async () => {
  const { b } = banner({ computer_state: { paired: false } });
  await b.poll();
  assert.equal(b.shown(), true);
  await b.act("dismiss");
  assert.equal(b.shown(), false);
  b.wake();
  assert.equal(b.shown(), true);
  const quiet = banner({ computer_state: { paired: false }, pair_start: null }, { quiet: true });
  await quiet.b.poll();
  assert.equal(quiet.b.shown(), false);
  await quiet.b.act("show-code");
  await quiet.b.onPairing({ state: "code", code: "Q" });
  assert.equal(quiet.b.shown(), true);
});

test("a failed pairing is tried again the way it was started; the busy line says what runs", async () => {
  for (const [start, show] of [["connect", false], ["show-code", true]]) {
    const { b, bridge } = banner({ pair_start: null });
    await b.act(start);
    await b.onPairing({ state: "failed", reason: "denied" });
    await b.act("retry");
    assert.deepEqual([bridge.names().filter((c) => c === "pair_start").length, b.pairing.showCode, b.pairing.following, b.error],
      [2, show, true, null], start);
  }
  const seen = [];
  for (const action of ["restart", "enroll", "show-code", "connect"]) {
    const { b } = banner({ pair_start: null, node_control: null, approver_enroll: null, computer_state: { paired: true } });
    b.onChange = () => b.busy && seen.push(busyLine(b));
    await b.act(action);
  }
  assert.deepEqual([...new Set(seen)], ["Restarting the Quvo helper…", "Confirming this computer’s approval key…",
    "Getting a pairing code…", "Connecting this computer…"]);
});
