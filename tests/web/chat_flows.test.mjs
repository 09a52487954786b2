// Quick Ask, approval sheet, sensitive requests and notifications: the pure rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { questionText, QuestionHistory, handOffPath, HandOff } from "../../dist/assets/lib/quickask.js";
import { approvalRows, countdown, textMismatch, offersAlways, escapeDenies } from "../../dist/assets/lib/approval.js";
import { isSensitive, confirmAllow } from "../../dist/assets/lib/sensitive.js";
import { noticePathAllowed, notice, Notifier, notificationMode, DEVICE_NOTIFICATIONS_KEY }
  from "../../dist/assets/lib/notify.js";

test("Quick Ask: trimmed, cut at 4000 characters, empty sends nothing", () => {
  const long = "é".repeat(4100);
  for (const [raw, expected] of [["  hi  ", "hi"], ["   ", null], ["", null], [`  ${"a".repeat(5000)}  `, "a".repeat(4000)],
    [long, "é".repeat(4000)], ["😀".repeat(4001), "😀".repeat(4000)]])
    assert.equal(questionText(raw), expected);
});

test("Quick Ask history: last 20, no repeat of the newest, walked up and down", () => {
  const history = new QuestionHistory();
  assert.equal(history.step("up"), null);
  for (let i = 1; i <= 22; i++) history.add(`q${i}`);
  history.add("q22");
  assert.equal(history.items.length, 20);
  assert.equal(history.items[0], "q3");
  assert.deepEqual([history.step("up"), history.step("up"), history.step("down"), history.step("down")],
    ["q22", "q21", "q22", ""]);
  for (let i = 0; i < 25; i++) history.step("up");
  assert.equal(history.step("up"), "q3");
  history.add("q3");
  assert.equal(history.items.at(-1), "q3");
});

test("hand-off: only the page's own fresh nonce sends, and only once", () => {
  const handOff = new HandOff();
  const nonce = handOff.fresh();
  assert.match(nonce, /^[A-Za-z0-9_-]{32}$/);
  const path = handOffPath(`${"x".repeat(4001)}`, nonce);
  const query = new URL(path, "app://localhost").searchParams;
  assert.deepEqual([...query.keys()], ["q", "send", "qn"]);
  assert.equal(query.get("q").length, 4000);
  const q = (text) => new URLSearchParams(text);
  assert.equal(handOff.takeAutoSend(q(`q=hi&send=0&qn=${nonce}`)), false);
  assert.equal(handOff.takeAutoSend(q(`q=%20&send=1&qn=${nonce}`)), false);
  assert.equal(handOff.takeAutoSend(q(`q=hi&send=1&qn=${"x".repeat(32)}`)), false);
  assert.equal(handOff.takeAutoSend(q(`q=hi&send=1`)), false);
  assert.equal(handOff.takeAutoSend(q(`q=hi&send=1&qn=${nonce}`)), true);
  assert.equal(handOff.takeAutoSend(q(`q=hi&send=1&qn=${nonce}`)), false, "a nonce is spent once");
  assert.equal(new HandOff().takeAutoSend(q("q=hi&send=1&qn=")), false, "no nonce yet");
});

test("approval rows, mismatch and the always button", () => {
  const rows = (r) => Object.fromEntries(approvalRows(r).map((row) => [row.name, row.value]));
  assert.deepEqual(rows({ app: "Editor", bundle_id: "org.editor", role: "field", label: "L".repeat(130),
    text_preview: "P".repeat(210), text_length: 300, summary: "S".repeat(410) }), {
    app: "Editor (org.editor)",
    element: `field: ${"L".repeat(119)}…`,
    text: `300 characters: “${"P".repeat(199)}…”`,
    summary: `${"S".repeat(399)}…`,
  });
  assert.deepEqual(rows({ app: "Same", bundle_id: "Same", label: "OK", summary: "s" }),
    { app: "Same", element: "OK", summary: "s" });
  assert.deepEqual(rows({ bundle_id: "org.x", summary: "s", text_length: 1, text_preview: "a" }),
    { app: "org.x", text: "1 character: “a”", summary: "s" });
  const mismatch = [
    [{ summary: "type hello", text_preview: "hello", text_length: 5 }, false],
    [{ summary: "type hello", text_preview: "bye", text_length: 3 }, true],
    [{ summary: "type hello", text_preview: "hello", text_length: 4 }, true],
    [{ summary: "type hello", text_preview: "hello" }, false],
    [{ summary: "nothing typed" }, false],
  ];
  for (const [request, expected] of mismatch) assert.equal(textMismatch(request), expected, JSON.stringify(request));
  assert.equal(offersAlways({ grant: "session" }), true);
  assert.equal(offersAlways({ grant: "once" }), false);
});

test("approval countdown and Escape", () => {
  const request = { ts: 1000, timeout_s: 60 };
  for (const [now, expected] of [[1000, { seconds: 60, low: false }], [1049.5, { seconds: 11, low: false }],
    [1050, { seconds: 10, low: true }], [1059.9, { seconds: 1, low: true }], [1060, null], [990, null]])
    assert.deepEqual(countdown(request, now), expected, String(now));
  assert.equal(countdown({ ts: 1 }, 1), null);
  const cases = [
    [{ repeat: false, busy: false, shownAt: 0, now: 400 }, true],
    [{ repeat: false, busy: false, shownAt: 0, now: 399 }, false],
    [{ repeat: true, busy: false, shownAt: 0, now: 5000 }, false],
    [{ repeat: false, busy: true, shownAt: 0, now: 5000 }, false],
  ];
  for (const [input, expected] of cases) assert.equal(escapeDenies(input), expected, JSON.stringify(input));
});

test("sensitive requests and native confirmation", async () => {
  const cases = [
    [{ description: "Deploy the site" }, true],
    [{ command: "git MERGE main" }, true],
    [{ description: "send  money to Ann" }, true],
    [{ description: "Signal the team" }, false],
    [{ description: "Buying time" }, false],
    [{ description: "Deploy", sensitive: false }, false],
    [{ description: "read a file", sensitive: true }, true],
    [{ description: "read a file", hold: true, sensitive: false }, true],
    [{}, false],
  ];
  for (const [request, expected] of cases) assert.equal(isSensitive(request), expected, JSON.stringify(request));

  const bridge = (answer) => {
    const calls = [];
    return { calls, invoke: async (cmd, args) => { calls.push([cmd, args]); if (answer instanceof Error) throw answer; return answer; } };
  };
  const pay = { description: "**Pay** the [invoice](https://x.example)" };
  for (const [answer, choice, expected] of [["unavailable", "always", "once"], [null, "once", null], ["deny", "once", null],
    ["allow", "always", "always"], ["cancelled", "once", null]]) {
    const b = bridge(answer === "cancelled" ? new Error(answer) : answer);
    assert.equal(await confirmAllow(b, pay, choice, true), expected, String(answer));
    assert.deepEqual(b.calls, [["native_approve", { title: "Confirm with your device", body: "Pay the invoice", rows: [] }]]);
  }
  const broken = "This computer could not confirm you: its authorisation service is not running.";
  await assert.rejects(confirmAllow(bridge(new Error(broken)), pay, "once", true), (e) => e.text === broken,
    "a confirmation that could not be made says why");
  const b = bridge("allow");
  assert.equal(await confirmAllow(b, { description: "read" }, "once", true), "once");
  assert.equal(await confirmAllow(b, pay, "once", false), "once");
  assert.deepEqual(b.calls, [], "not sensitive or not offered: no question");
  const c = bridge("allow");
  await confirmAllow(c, { command: "deploy", description: "" }, "once", true);
  await confirmAllow(c, { hold: true }, "once", true);
  assert.deepEqual(c.calls.map(([, a]) => a.body), ["deploy", null]);
});

test("notice path rule", () => {
  for (const [path, ok] of [["/app", true], ["/app#x", true], ["/app?s=1", true], ["/app/devices", true],
    ["/apps", false], ["app", false], ["//app", false], [5, false], ["/app\\x", false]])
    assert.equal(noticePathAllowed(path), ok, String(path));
});

test("notifications: texts and paths, once per chat, run and kind, requests once a minute, not for the shown chat", () => {
  assert.deepEqual(notice("finished", { chatId: "c 1", runId: "r" }),
    { title: "Quvo AI", body: "A chat finished.", chatId: "c 1", path: "/app?s=c+1" });
  assert.deepEqual(notice("helper-ok", { chatId: "c", runId: "r/1", memberId: "m" }),
    { title: "Quvo AI", body: "A helper needs your OK.", chatId: "c", path: "/app?s=c&helper=r%2F1:m" });
  assert.deepEqual(notice("reminder", {}), { title: "Quvo AI", body: "A reminder is ready.", chatId: null, path: "/app" });

  let clock = 0;
  const sent = [];
  const notifier = new Notifier({ bridge: { invoke: async (c, a) => sent.push(a.path) }, now: () => clock });
  const page = { mode: "local", visible: true, focused: false, shownChat: "c1" };
  assert.equal(notifier.raise("finished", { chatId: "c1", runId: "r1" }, page), true);
  assert.equal(notifier.raise("finished", { chatId: "c1", runId: "r1" }, page), false);
  assert.equal(notifier.raise("finished", { chatId: "c1", runId: "r2" }, page), true);
  assert.equal(notifier.raise("finished", { chatId: "c1", runId: "r3" }, { ...page, focused: true }), false);
  assert.equal(notifier.raise("needs-ok", { chatId: "c2", runId: "r1" }, page), true);
  clock = 59_999;
  assert.equal(notifier.raise("helper-ok", { chatId: "c2", runId: "r2", memberId: "m" }, page), false);
  clock = 60_000;
  assert.equal(notifier.raise("helper-ok", { chatId: "c2", runId: "r2", memberId: "m" }, page), true);
  assert.equal(notifier.raise("finished", { chatId: "c3" }, { ...page, mode: "off" }), false);
  assert.equal(notifier.raise("finished", { chatId: "c3" }, { ...page, excluded: (ids) => ids.chatId === "c3" }), false);
  assert.equal(sent.length, 4);

  const storage = (v) => ({ getItem: (k) => (k === DEVICE_NOTIFICATIONS_KEY ? v : null) });
  assert.equal(notificationMode({ platform: "desktop" }, storage("1")), "local");
  assert.equal(notificationMode({ platform: "desktop" }, storage(null)), "off");
  assert.equal(notificationMode({ platform: "web" }, storage("1")), "off");
});
