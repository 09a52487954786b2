import { test } from "node:test";
import assert from "node:assert/strict";
import { pickFiles, saveFile, fileName, LARGEST_PICK, LARGEST_SAVE, SAVE_TOO_LARGE } from "../../dist/assets/lib/files.js";
import { nextEvent, TrayFeed } from "../../dist/assets/lib/tray.js";

function recorder(answers) {
  const calls = [];
  const answer = async (command, args) => {
    calls.push([command, args]);
    const a = answers[command];
    if (a instanceof Error || typeof a === "string" && a === "cancelled") throw a;
    return typeof a === "function" ? a(args) : a;
  };
  return { calls, invoke: answer, invokeRaw: (c, body, headers) => answer(c, { body, headers }) };
}

test("a pick reads each file in order; one file over 64 MiB fails the whole pick", async () => {
  const meta = (name, size) => ({ path: `/tmp/${name}`, name, size, mime: "text/plain" });
  const ok = recorder({ pick_files: [meta("a", 3), meta("b", LARGEST_PICK)], read_picked: ({ path }) => (path === "/tmp/a" ? [1, 2, 3] : new Uint8Array(2)) });
  const files = await pickFiles(ok, ["image/*"]);
  assert.deepEqual(files.map((f) => [f.name, f.bytes.length]), [["a", 3], ["b", 2]]);
  assert.deepEqual(ok.calls.map(([c, a]) => [c, a]), [["pick_files", { accept: ["image/*"], multiple: true }],
    ["read_picked", { path: "/tmp/a" }], ["read_picked", { path: "/tmp/b" }]]);

  const tooLarge = recorder({ pick_files: [meta("a", 3), meta("big.mov", LARGEST_PICK + 1)], read_picked: [0] });
  await assert.rejects(pickFiles(tooLarge, []), { message: "“big.mov” is larger than 64 MB." });
  assert.equal(tooLarge.calls.filter(([c]) => c === "read_picked").length, 1, "earlier files were read");
  for (const failure of [new Error("boom"), "cancelled"]) {
    await assert.rejects(pickFiles(recorder({ pick_files: failure }), []), (e) => e === failure);
    await assert.rejects(pickFiles(recorder({ pick_files: [meta("a", 1)], read_picked: failure }), []), (e) => e === failure);
  }
  assert.deepEqual(await pickFiles(recorder({ pick_files: [] }), []), []);
});

test("a save: 1 GiB goes, one byte more does not; a cancelled target sends nothing", async () => {
  const bridge = recorder({ save_file_target: "/home/u/My file (1).txt", save_file: true });
  assert.equal(await saveFile(bridge, "", { byteLength: LARGEST_SAVE }), "/home/u/My file (1).txt", "the path the user chose");
  assert.deepEqual(bridge.calls[0], ["save_file_target", { name: "file" }]);
  assert.deepEqual(bridge.calls[1][1].headers, { "x-save-path": "%2Fhome%2Fu%2FMy%20file%20(1).txt" });

  const refused = recorder({});
  await assert.rejects(saveFile(refused, "a", { byteLength: LARGEST_SAVE + 1 }), { message: SAVE_TOO_LARGE });
  assert.deepEqual(refused.calls, []);
  const cancelled = recorder({ save_file_target: null });
  assert.equal(await saveFile(cancelled, "a.txt", new Uint8Array(1)), null);
  assert.deepEqual(cancelled.calls.map(([c]) => c), ["save_file_target"]);
  for (const failure of [new Error("boom"), "cancelled"]) {
    await assert.rejects(saveFile(recorder({ save_file_target: failure }), "a", new Uint8Array(1)), (e) => e === failure);
    await assert.rejects(saveFile(recorder({ save_file_target: "/x", save_file: failure }), "a", new Uint8Array(1)), (e) => e === failure);
  }
  for (const [path, name] of [["/home/u/report (2).pdf", "report (2).pdf"], ["/tmp/dir/", "dir"], ["plain.txt", "plain.txt"]])
    assert.equal(fileName(path), name);
});

test("the tray's next event", () => {
  const now = Date.UTC(2025, 0, 1, 12, 0);
  const at = (h, m = 0) => Date.UTC(2025, 0, 1, h, m);
  const event = (title, start, end, extra = {}) => ({ title, start, end, ...extra });
  const events = [
    event("all day", at(0), at(23, 59), { allDay: true }),
    event("cancelled", at(12, 30), at(13), { cancelled: true }),
    event("declined", at(12, 15), at(13), { declined: true }),
    event("over", at(10), at(12)),
    event("later", at(15), at(16)),
    event("", at(13, 5), at(14), { conferenceUrl: "https://meet.example/x" }),
    event("running", at(11, 30), at(12, 30)),
  ];
  assert.deepEqual(nextEvent(events, now, "en-GB"), { title: "11:30 running", url: null });
  assert.deepEqual(nextEvent(events.slice(0, 6), now, "en-GB"), { title: "13:05 (no title)", url: "https://meet.example/x" });
  assert.equal(nextEvent([event("x".repeat(100), at(13), at(14))], now, "en-GB").title.length, 80);
  assert.deepEqual(nextEvent([], now, "en-GB"), { title: null, url: null });
});

test("the tray feed sends only on change, nulls when signed out, nothing when the calendar fails", async () => {
  const sent = [];
  let signedIn = false;
  let events = [];
  const feed = new TrayFeed({
    bridge: { invoke: async (c, a) => { sent.push(a); } },
    signedIn: () => signedIn,
    events: async () => { if (events instanceof Error) throw events; return events; },
    now: () => Date.UTC(2025, 0, 1, 12), locale: "en-GB",
  });
  await feed.run();
  await feed.run();
  signedIn = true;
  await feed.run();
  events = [{ title: "Stand-up", start: Date.UTC(2025, 0, 1, 13), end: Date.UTC(2025, 0, 1, 14) }];
  await feed.run();
  events = new Error("calendar down");
  await feed.run();
  await feed.run();
  events = [];
  await feed.run();
  assert.deepEqual(sent, [{ title: null, url: null }, { title: "13:00 Stand-up", url: null }, { title: null, url: null }]);
});
