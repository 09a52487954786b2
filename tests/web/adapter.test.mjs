// The host adapter, the online probe, the factory bridge, links and pages that follow this computer, driven through a fake bridge
// that delivers events like the host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { HostAdapter, capabilityFlags, challengeOf, proofKey, SIGN_IN_AGAIN, SIGN_IN_CANCELLED, SIGN_IN_MAIN_WINDOW, SIGN_IN_TIMED_OUT }
  from "../../dist/assets/host/adapter.js";
import { OnlineProbe, retryDelay } from "../../dist/assets/host/probe.js";
import { FactoryBridge, missDelay, HEALTHY_WAIT_MS } from "../../dist/assets/host/factory.js";
import { linkTarget } from "../../dist/assets/host/links.js";
import { followComputer } from "../../dist/assets/host/follow.js";
import { hostCall } from "../../dist/assets/host/calls.js";

function fakeHost(answers = {}) {
  const handlers = new Map();
  const calls = [];
  return {
    calls,
    emit: (event, payload) => handlers.get(event)?.(payload),
    listening: () => [...handlers.keys()],
    listen: async (event, handler) => { calls.push(["listen", event]); handlers.set(event, handler); return () => handlers.delete(event); },
    invoke: async (command, args) => {
      calls.push([command, args]);
      const a = answers[command];
      if (a instanceof Error || a === "cancelled") throw a;
      return typeof a === "function" ? a(args) : a ?? null;
    },
  };
}

test("capability flags from AppInfo", () => {
  assert.deepEqual(capabilityFlags({ nativeApproval: true, nodeBundled: false, updatesConfigured: true, os: "linux" }), {
    files: true, camera: false, scan: false, dictate: false, haptics: false, push: false, share: true,
    nativeApproval: true, node: false, desktopChrome: true, updates: true, localCli: false, platform: "desktop", devicePlatform: "desktop",
  });
  assert.equal(capabilityFlags({ os: "macos" }).localCli, true);
});

test("paths from links, notices and Quick Ask wait for the router, in order", async () => {
  const host = fakeHost();
  const adapter = new HostAdapter({ bridge: host, info: {}, label: "main" });
  await adapter.subscribe();
  assert.deepEqual(host.listening(), ["notice-open", "deep-link", "quick-ask", "update-available"]);
  host.emit("deep-link", "morlu://devices");
  host.emit("notice-open", "//evil.example/app");
  host.emit("notice-open", "/app?s=c1");
  host.emit("deep-link", "morlu://nowhere");
  host.emit("quick-ask", { text: "hello" });
  host.emit("quick-ask", "no object");
  host.emit("deep-link", "quvo://connect-computer");
  const taken = [];
  adapter.takePaths((item) => taken.push(item));
  host.emit("deep-link", "morlu://settings");
  assert.deepEqual(taken.map((i) => i.path.replace(/qn=[^&]+/, "qn=N")), ["/app/devices", "/app?s=c1",
    "/app?q=hello&send=1&qn=N", "/app/connections", "/app/settings"]);
  assert.equal(taken[3].event, "quvo:connect-computer");
  const nonce = new URL(taken[2].path, "app://localhost").searchParams.get("qn");
  assert.equal(nonce, adapter.handOff.nonce);
  assert.equal(adapter.handOff.takeAutoSend(new URLSearchParams(taken[2].path.split("?")[1])), true);
});

test("an update announced before the notice exists is kept for it", async () => {
  const host = fakeHost();
  const adapter = new HostAdapter({ bridge: host, info: {}, label: "main" });
  await adapter.subscribe();
  host.emit("update-available", "27.1.0");
  const seen = [];
  adapter.onUpdate((v) => seen.push(v));
  host.emit("update-available", { not: "text" });
  host.emit("update-available", "27.2.0");
  assert.deepEqual(seen, ["27.1.0", "27.2.0"]);
});

test("proof key: S256 as RFC 7636 gives it, a fresh verifier of the unreserved set each time", async () => {
  assert.equal(await challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const [a, b] = [await proofKey(), await proofKey()];
  assert.match(a.verifier, /^[A-Za-z0-9._~-]{43,128}$/);
  assert.notEqual(a.verifier, b.verifier);
  assert.equal(a.challenge, await challengeOf(a.verifier));
  assert.match(a.challenge, /^[A-Za-z0-9_-]{43}$/);
});

// Waits for `ready` to hold (a start computes its proof key's digest off the page's thread), for at
// most five seconds.
async function until(ready) {
  for (const end = Date.now() + 5000; !ready();) {
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setImmediate(r));
  }
}

// A page's adapter with timers the test fires; the starts it made ({ state, challenge, url }) and
// `opened(n)`, which waits until the n-th start opened the browser and told the page so.
async function signInPage({ label = "main", answers = {} } = {}) {
  const timers = [];
  const host = fakeHost(answers);
  const adapter = new HostAdapter({ bridge: host, info: {}, label,
    setTimer: (fn, ms) => timers.push({ fn, ms }) - 1, clearTimer: (id) => { if (id !== undefined && timers[id]) timers[id].fn = () => {}; } });
  await adapter.subscribe();
  const starts = [];
  let waiting = 0;
  const start = (startUrlFor = async ({ state, challenge }) => {
    const url = `https://id.example/start?n=${starts.length}`;
    starts.push({ state, challenge, url });
    return url;
  }) => adapter.browserSignIn(startUrlFor, () => waiting++);
  const opened = (n) => until(() => waiting === n);
  const link = (query) => host.emit("deep-link", `morlu://auth/callback?${query}`);
  return { host, adapter, timers, starts, start, opened, link };
}

test("browser sign-in: only a link carrying this page's state ends the wait, an error link too", async () => {
  const { host, adapter, starts, start, opened, link } = await signInPage();
  const first = start();
  await opened(1);
  assert.deepEqual(host.calls.at(-1), ["open_external", { url: starts[0].url }]);
  const { state } = starts[0];
  for (const query of ["exchange=x&state=someone-else", "exchange=x", "error=access_denied", "error=server_error&state=another-page"])
    link(query);
  assert.equal(adapter.signInWaiting, true, "a link without this wait's state never ends it, an error neither");
  assert.equal(adapter.takeSignIn(`?exchange=x&state=${state}`), null, "nothing was completed");
  link(`exchange=x&state=${state}`);
  assert.equal(await first, `?exchange=x&state=${state}`);

  // The callback page takes the completed sign-in once, and only for the address of its link.
  assert.equal(adapter.takeSignIn(`?exchange=y&state=${state}`), null);
  assert.equal(adapter.takeSignIn(`?exchange=x&state=${state}&error=access_denied`), null);
  const taken = adapter.takeSignIn(`?exchange=x&state=${state}&next=%2Fapp`);
  assert.deepEqual([taken.state, taken.exchange, taken.error], [state, "x", null]);
  assert.equal(await challengeOf(taken.verifier), starts[0].challenge, "the verifier of the challenge that started it");
  assert.equal(adapter.takeSignIn(`?exchange=x&state=${state}`), null, "once");

  const denied = start();
  await opened(2);
  link(`error=access_denied&state=${starts[1].state}`);
  assert.equal(await denied, `?error=access_denied&state=${starts[1].state}`);
  assert.equal(adapter.takeSignIn(`?error=access_denied&state=${starts[1].state}`)?.error, "access_denied");
});

test("browser sign-in: started again, cancelled, timed out; a failed start drops the wait", async () => {
  const { host, adapter, timers, starts, start, opened, link } = await signInPage();
  const again = start();
  await opened(1);
  const third = start();
  await assert.rejects(again, { message: SIGN_IN_AGAIN });
  await opened(2);
  assert.notEqual(starts[0].state, starts[1].state);
  assert.notEqual(starts[0].challenge, starts[1].challenge, "a new proof key for each start");
  link(`exchange=x&state=${starts[0].state}`);
  assert.equal(adapter.signInWaiting, true, "the link of the sign-in started before is no longer this wait's");
  timers.at(-1).fn();
  await assert.rejects(third, { message: SIGN_IN_TIMED_OUT });
  assert.equal(timers.at(-1).ms, 600_000);

  const cancelled = start();
  await opened(3);
  adapter.cancelSignIn();
  await assert.rejects(cancelled, { message: SIGN_IN_CANCELLED });
  assert.equal(adapter.signInWaiting, false);
  link(`exchange=x&state=${starts[2].state}`);
  assert.equal(adapter.takeSignIn(`?exchange=x&state=${starts[2].state}`), null, "a cancelled wait takes no link");

  // Started again while the first start still waits for the service: the first never opens the browser.
  let release;
  const slow = start(() => new Promise((r) => { release = r; }));
  await until(() => release);
  const quick = start();
  release("https://id.example/late");
  await assert.rejects(slow, { message: SIGN_IN_AGAIN });
  assert.equal(host.calls.some(([c, a]) => c === "open_external" && a.url === "https://id.example/late"), false);
  adapter.cancelSignIn();
  await assert.rejects(quick, { message: SIGN_IN_CANCELLED });

  for (const failure of [new Error("boom"), "cancelled"]) {
    const { adapter: failing, start: failingStart } = await signInPage({ answers: { open_external: failure } });
    await assert.rejects(failingStart(), (e) => e === failure);
    assert.equal(failing.signInWaiting, false);
  }
  const { adapter: idle, link: idleLink } = await signInPage();
  const taken = [];
  idle.takePaths((i) => taken.push(i));
  idleLink("exchange=x&state=s");
  assert.deepEqual(taken, [], "an auth link with no sign-in waiting changes nothing");
  assert.equal(idle.takeSignIn("?exchange=x&state=s"), null);
});

test("browser sign-in starts in the main window only, where links arrive", async () => {
  const { host, start } = await signInPage({ label: "win-2" });
  await assert.rejects(start(), { message: SIGN_IN_MAIN_WINDOW });
  assert.equal(host.calls.some(([c]) => c === "open_external"), false);
});

test("chat windows: one subscription with the first call, entries that are not text skipped", async () => {
  const host = fakeHost({ chat_windows: [{ chat: "a", label: "win-1" }, { chat: "b", label: 2 }, { chat: "c", label: "main" }] });
  const adapter = new HostAdapter({ bridge: host, info: {}, label: "main" });
  await adapter.chatWindows();
  await adapter.chatWindows();
  assert.deepEqual([...adapter.chatLabels], [["a", "win-1"], ["c", "main"]]);
  assert.deepEqual([adapter.openElsewhere("a"), adapter.openElsewhere("c"), adapter.openElsewhere("z")], [true, false, false]);
  host.emit("chat-windows", [{ chat: "z", label: "win-4" }]);
  assert.equal(adapter.openElsewhere("z"), true);
  assert.equal(host.calls.filter(([c, e]) => c === "listen" && e === "chat-windows").length, 1);
  for (const failure of [new Error("boom"), "cancelled"]) {
    const failing = new HostAdapter({ bridge: fakeHost({ chat_windows: failure }), info: {}, label: "main" });
    assert.deepEqual([...(await failing.chatWindows())], []);
  }
});

test("online probe: status below 500 is online; retries back off to a minute; wakes at once", async () => {
  assert.deepEqual([0, 1, 2, 3, 4, 10].map(retryDelay), [5000, 10000, 20000, 40000, 60000, 60000]);
  const scheduled = [];
  const answers = [new Error("refused"), 503, 404];
  let online = 0;
  const probe = new OnlineProbe({
    check: async () => { const a = answers.shift(); if (a instanceof Error) throw a; return a; },
    onOnline: () => online++,
    setTimer: (fn, ms) => scheduled.push(ms), clearTimer: () => {},
  });
  await probe.attempt();
  await probe.attempt();
  assert.deepEqual(scheduled.filter((ms) => ms !== 8000), [5000, 10000]);
  await probe.wake();
  assert.equal(online, 1);
  await probe.wake();
  await probe.attempt();
  assert.equal(online, 1, "no probe after the first success");
});

test("online probe, once answered: a recheck that fails brings the offline state back until the service answers", async () => {
  const scheduled = [];
  const answers = [200, new Error("refused"), 503, 200];
  const seen = [];
  const probe = new OnlineProbe({
    check: async () => { const a = answers.shift(); if (a instanceof Error) throw a; return a; },
    onOnline: (again) => seen.push(again ? "back" : "first"), onOffline: () => seen.push("offline"),
    setTimer: (fn, ms) => scheduled.push(ms), clearTimer: () => {},
  });
  await probe.recheck();
  assert.deepEqual(seen, [], "nothing to recheck before the first answer");
  await probe.attempt();
  await probe.recheck();
  assert.deepEqual([seen, probe.online], [["first", "offline"], false]);
  await probe.recheck();
  assert.equal(answers.length, 2, "no recheck while offline: the retries run");
  await probe.attempt();
  await probe.wake();
  assert.deepEqual([seen, probe.online], [["first", "offline", "offline", "back"], true]);
  assert.deepEqual(scheduled.filter((ms) => ms !== 8000), [5000, 10000]);
});

test("factory bridge: a bridge that answers its ping, else null; waits per the misses", async () => {
  assert.deepEqual([0, 1, 7, 8, 20].map(missDelay), [1000, 1500, 4500, 5000, 5000]);
  assert.equal(HEALTHY_WAIT_MS, 15000);
  const cases = [
    [{ url: "http://127.0.0.1:9/", token: "t" }, 200, { url: "http://127.0.0.1:9", token: "t" }],
    [{ url: "http://127.0.0.1:9", token: "t" }, 503, null],
    [null, 200, null],
    [new Error("boom"), 200, null],
    ["cancelled", 200, null],
  ];
  for (const [answer, ping, expected] of cases) {
    const pinged = [];
    const factory = new FactoryBridge({ bridge: fakeHost({ factory_bridge: answer }), origin: "app://localhost", Channel: null,
      http: async (url) => { pinged.push(url); return { ok: ping < 300 }; } });
    assert.deepEqual(await factory.check(), expected, JSON.stringify(answer));
    if (expected) assert.deepEqual(pinged, ["http://127.0.0.1:9/ping"]);
  }
});

test("factory bridge: a page opened later learns the bridge from the page running the loop", async (t) => {
  const opened = [];
  class Channel extends BroadcastChannel {
    constructor(name) {
      super(name);
      opened.push(this);
    }
  }
  const settle = () => new Promise((r) => setTimeout(r, 20));
  t.after(() => opened.forEach((channel) => channel.close()));
  let rounds = 0;
  const holder = new FactoryBridge({ bridge: fakeHost({ factory_bridge: { url: "http://127.0.0.1:9", token: "t" } }),
    origin: "app://localhost", locks: null, Channel, http: async () => ({ ok: true }),
    sleep: () => {
      rounds += 1;
      return new Promise(() => {});
    } });
  holder.start();
  holder.start();
  await settle();
  assert.deepEqual(holder.current, { url: "http://127.0.0.1:9", token: "t" });
  assert.equal(rounds, 1, "a second start runs no second loop");
  const later = new FactoryBridge({ bridge: fakeHost(), origin: "app://localhost", locks: null, Channel, http: async () => ({}) });
  const heard = [];
  later.onChange((found) => heard.push(found));
  await settle();
  assert.deepEqual(later.current, holder.current);
  assert.deepEqual(heard, [holder.current], "the page that shows the workbench hears of it");
});

test("link clicks", () => {
  const opts = { pageOrigin: "app://localhost", webUrl: "https://morlu.ai/" };
  const cases = [
    ["https://example.com/a?b#c", {}, { external: "https://example.com/a?b#c" }],
    ["http://127.0.0.1:3000/", {}, { external: "http://127.0.0.1:3000/" }],
    ["mailto:a@b.example", {}, null],
    ["/app/devices", {}, null],
    ["javascript:alert(1)", {}, null],
  ];
  for (const [href, extra, expected] of cases) assert.deepEqual(linkTarget(href, { ...opts, ...extra }), expected, href);
  const web = { pageOrigin: "https://app.morlu.ai", webUrl: "https://morlu.ai/" };
  assert.equal(linkTarget("/app/devices", web), null);
  assert.equal(linkTarget("/signin", { ...web, newWindow: true }).external, "https://morlu.ai/signin");
  assert.equal(linkTarget("/pricing?x=1#y", web).external, "https://morlu.ai/pricing?x=1#y");
  assert.equal(linkTarget("/file.pdf", { ...web, download: true }), null);
});

test("a page that shows this computer reads its state again on each pairing step and node status, until it leaves", async () => {
  const states = [{ paired: false }, { paired: true, reachable: true, name: "desk" }, { paired: true, reachable: false }];
  const host = fakeHost({ computer_state: () => states.shift() });
  const shown = [];
  const stop = followComputer(host, () => hostCall(host, "computer_state"), (state) => shown.push(state));
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(host.listening().sort(), ["node-status", "pairing"]);
  assert.deepEqual(shown, [], "nothing is read before the host says something changed");
  host.emit("pairing", { state: "code", code: "AB12" });
  host.emit("pairing", { state: "done" });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(shown, [{ paired: true, reachable: true, name: "desk" }], "only the newest of two reads is shown");
  host.emit("node-status", {});
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(shown.at(-1), { paired: true, reachable: false });
  stop();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(host.listening(), []);
  assert.equal(host.calls.filter(([c]) => c === "computer_state").length, 3);
});
