// The page side of the bridge (src/platform/bridge/ipc_bridge.js) on a fake page: what it sends the host for
// calls, raw bodies and subscriptions, what it makes of the answers, and who gets it at all.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const SOURCE = readFileSync(new URL("../../src/platform/bridge/ipc_bridge.js", import.meta.url), "utf8");
const GLOBALS = ["window", "location", "Crypto", "crypto", "Response", "Headers", "ReadableStream", "DOMException", "setTimeout"];

const json = (value, status = 200) => new Response(value === undefined ? "" : JSON.stringify(value),
  { status, headers: { "content-type": "application/json" } });

// Runs the script as the page would at document start. `host(post)` answers each request it sends;
// the page's own fetch is what the bridge captured.
function page({ host = () => json(null), frame = false, protocol = "app:", take = null, give = null, window = {} } = {}) {
  const posts = [];
  const thrown = [];
  window.top = frame ? {} : window;
  window.fetch = async (url, init) => {
    const post = { url, init, command: decodeURIComponent(url.replace("ipc://localhost/", "")), headers: init.headers, body: init.body };
    posts.push(post);
    return host(post);
  };
  if (take) window.__quvoTake = take;
  if (give) window.__quvoGive = give;
  const run = new Function(...GLOBALS, SOURCE.replace("@TOKEN@", "token-1"));
  run(window, { protocol, host: "localhost" }, Crypto, crypto, Response, Headers, ReadableStream, DOMException,
    (fn) => { try { fn(); } catch (error) { thrown.push(error); } });
  return { bridge: window.__quvoBridge, posts, window, thrown };
}

test("a named call: its path, token and JSON body; the answer or the failure as the host sent it", async () => {
  const answers = [json("x"), json(undefined), json("boom", 500), new Response("not json", { status: 400 }),
    new Response(new Uint8Array([1, 2]), { headers: { "content-type": "application/octet-stream" } })];
  const { bridge, posts, window } = page({ host: () => answers.shift() ?? json(null) });
  assert.equal(await bridge.invoke("plugin:http|fetch", { a: 1 }), "x");
  const [post] = posts;
  assert.equal(post.url, "ipc://localhost/plugin%3Ahttp%7Cfetch");
  assert.deepEqual([post.init.method, post.body, post.headers["x-quvo-token"], post.headers["content-type"]],
    ["POST", '{"a":1}', "token-1", "application/json"]);
  assert.equal(Object.getPrototypeOf(post.init), null, "nothing a page script can hook on Object.prototype");
  assert.equal(Object.getPrototypeOf(post.headers), null);
  assert.equal(await bridge.invoke("window_ready"), null);
  await assert.rejects(bridge.invoke("pair_start", {}), (error) => error === "boom");
  await assert.rejects(bridge.invoke("pair_start", {}), (error) => error === "not json");
  assert.deepEqual([...await bridge.invoke("read_picked", { path: "/a" })], [1, 2]);
  assert.equal(posts[1].body, "{}", "no arguments are sent as an empty object");

  // A page script that replaces fetch afterwards never sees a call, nor the token.
  let seen = 0;
  window.fetch = () => { seen++; return json(null); };
  await bridge.invoke("window_ready");
  assert.equal(seen, 0);
});

test("extra headers never replace the bridge's own", async () => {
  const { bridge, posts } = page();
  await bridge.invoke("save_file", new Uint8Array([7]), { "X-Quvo-Token": "forged", "X-Save-Path": "%2Ftmp%2Fa", "x-quvo-length": "9" });
  const { headers, body } = posts.at(-1);
  assert.deepEqual([headers["x-quvo-token"], headers["x-save-path"], headers["x-quvo-length"], headers["content-type"]],
    ["token-1", "%2Ftmp%2Fa", "1", "application/octet-stream"]);
  assert.deepEqual([...body], [7]);
});

test("a raw body over 1 MiB goes in pieces under one stream id; a piece the host refuses stops the rest", async () => {
  const MiB = 1 << 20;
  const { bridge, posts } = page({ host: () => json(true) });
  const bytes = new Uint8Array(2.5 * MiB).map((_, i) => i % 251);
  assert.equal(await bridge.invoke("save_file", bytes, { "x-save-path": "p" }), true);
  assert.deepEqual(posts.map((p) => [p.command, p.body.length]), [["save_file", MiB], [".piece", MiB], [".piece", MiB / 2]]);
  assert.equal(posts[0].headers["x-quvo-length"], String(bytes.length));
  const id = posts[0].headers["x-quvo-stream"];
  assert.match(id, /^[0-9a-f]{32}$/);
  assert.ok(posts.every((p) => p.headers["x-quvo-stream"] === id && p.headers["x-quvo-token"] === "token-1"));
  assert.deepEqual([...posts[2].body.slice(0, 3)], [...bytes.slice(2 * MiB, 2 * MiB + 3)]);

  const refused = page({ host: (p) => (p.command === ".piece" ? json("gone", 410) : json("The file could not be saved.", 500)) });
  await assert.rejects(refused.bridge.invoke("save_file", bytes, {}), (error) => error === "The file could not be saved.");
  assert.deepEqual(refused.posts.map((p) => p.command), ["save_file", ".piece"]);
});

test("a raw body over 1 MiB leaves through the web process's function under the host's ticket; refused, it goes in pieces", async () => {
  const MiB = 1 << 20;
  const gives = [];
  const tickets = ["t-1", null];
  const give = (token, bytes, done) => {
    gives.push([token, bytes]);
    done(tickets.shift(), "Too many bodies wait for their calls in this page.");
  };
  const { bridge, posts, window } = page({ give, host: () => json(true) });
  assert.equal("__quvoGive" in window, false);
  const bytes = new Uint8Array(2.5 * MiB).map((_, i) => i % 251);
  assert.equal(await bridge.invoke("save_file", bytes.subarray(MiB / 2), { "x-save-path": "p", "x-quvo-given": "forged" }), true);
  assert.equal(gives[0][0], "token-1");
  assert.ok(gives[0][1] instanceof Uint8Array && gives[0][1].length === 2 * MiB && gives[0][1][0] === bytes[MiB / 2],
    "the page's own bytes, not a copy");
  assert.deepEqual(posts.map((p) => [p.command, p.body.length, p.headers["x-quvo-given"], p.headers["x-quvo-length"]]),
    [["save_file", 0, "t-1", String(2 * MiB)]]);
  assert.equal(posts[0].headers["x-save-path"], "p");

  // No ticket: the same call in pieces.
  assert.equal(await bridge.invoke("save_file", bytes, {}), true);
  assert.deepEqual(posts.slice(1).map((p) => [p.command, p.body.length, p.headers["x-quvo-given"]]),
    [["save_file", MiB, undefined], [".piece", MiB, undefined], [".piece", MiB / 2, undefined]]);
  // One piece or less never needs the function.
  await bridge.invoke("save_file", bytes.subarray(0, MiB), {});
  assert.equal(gives.length, 2);
});

test("subscriptions reach the host before later calls; payloads reach every handler; the last unlisten tells the host", async () => {
  let answerListen;
  const { bridge, posts, thrown } = page({
    host: (p) => (p.command === "plugin:event|listen" ? new Promise((r) => (answerListen = () => r(json(1)))) : json(null)),
  });
  const got = [];
  const first = bridge.listen("pairing", (payload) => got.push(["a", payload]));
  const call = bridge.invoke("pair_status");
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(posts.map((p) => p.command), ["plugin:event|listen"], "the call waits for the subscription");
  answerListen();
  const stopA = await first;
  await call;
  assert.deepEqual(posts.map((p) => p.command), ["plugin:event|listen", "pair_status"]);
  assert.deepEqual(JSON.parse(posts[0].body), { event: "pairing" });

  const stopB = await bridge.listen("pairing", () => { throw new Error("handler bug"); });
  const stopC = await bridge.listen("pairing", (payload) => got.push(["c", payload]));
  assert.equal(posts.length, 2, "one subscription on the host per event");
  bridge.deliver("pairing", { state: "code" });
  bridge.deliver("node-status", {});
  assert.deepEqual(got, [["a", { state: "code" }], ["c", { state: "code" }]]);
  assert.equal(thrown[0]?.message, "handler bug", "a handler's error is thrown on, not lost");
  await stopA();
  await stopB();
  assert.equal(posts.length, 2);
  await stopC();
  assert.deepEqual(posts.map((p) => p.command).at(-1), "plugin:event|unlisten");

  const refused = page({ host: () => json("not allowed", 403) });
  const handler = () => assert.fail("a refused subscription keeps no handler");
  await assert.rejects(refused.bridge.listen("deep-link", handler), (error) => error === "not allowed");
  refused.bridge.deliver("deep-link", "quvo://x");
  await assert.rejects(refused.bridge.listen("x", "not a function"));
});

test("subscriptions to different events go at once; one event's go in order; calls wait for all of them", async () => {
  const waiting = [];
  const { bridge, posts } = page({
    host: (p) => (p.command.startsWith("plugin:event|") ? new Promise((r) => waiting.push(() => r(json(null)))) : json(null)),
  });
  const settle = () => new Promise((r) => setTimeout(r, 10));
  const subscribed = Promise.all(["deep-link", "quick-ask", "notice-open"].map((event) => bridge.listen(event, () => {})));
  const call = bridge.invoke("secret_get", { key: "k" });
  await settle();
  assert.deepEqual(posts.map((p) => JSON.parse(p.body).event), ["deep-link", "quick-ask", "notice-open"],
    "the three subscriptions are on their way before any is answered");
  waiting.splice(0, 2).forEach((answer) => answer());
  await settle();
  assert.equal(posts.length, 3, "the call waits for the last subscription too");
  waiting.splice(0).forEach((answer) => answer());
  const [stop] = await subscribed;
  await call;
  assert.equal(posts.at(-1).command, "secret_get");

  // The same event: the new subscription leaves only once the host has the end of the old one.
  const ended = stop();
  const again = bridge.listen("deep-link", () => {});
  await settle();
  assert.deepEqual(posts.slice(4).map((p) => p.command), ["plugin:event|unlisten"]);
  waiting.shift()();
  await ended;
  await settle();
  assert.deepEqual(posts.slice(4).map((p) => p.command), ["plugin:event|unlisten", "plugin:event|listen"]);
  waiting.shift()();
  await again;
});

test("a large answer by ticket is fetched through the web process's function, which the page never sees", async () => {
  const takes = [];
  const take = (token, ticket, done) => {
    takes.push([token, ticket]);
    done(ticket === "t-1" ? new Uint8Array([9, 8]).buffer : null, "gone");
  };
  const parcel = (ticket) => new Response(ticket, { headers: { "content-type": "application/x-quvo-parcel" } });
  const tickets = ["t-1", "t-2"];
  const { bridge, posts, window } = page({ take, host: () => parcel(tickets.shift()) });
  assert.equal("__quvoTake" in window, false);
  assert.deepEqual([...await bridge.invoke("read_picked", { path: "/a" })], [9, 8]);
  await assert.rejects(bridge.invoke("read_picked", { path: "/b" }), (error) => error === "gone");
  assert.deepEqual(takes, [["token-1", "t-1"], ["token-1", "t-2"]]);
  assert.equal(posts[0].headers["x-quvo-parcel"], "1", "the host is told it may answer by ticket");
});

test("only the app's own top frame gets the bridge, once, and no page script replaces it", () => {
  assert.equal(page({ frame: true }).bridge, undefined);
  assert.equal(page({ protocol: "https:" }).bridge, undefined);
  const { bridge, window } = page();
  assert.equal(Object.isFrozen(bridge), true);
  assert.throws(() => { "use strict"; window.__quvoBridge = {}; }, TypeError);
  assert.throws(() => Object.defineProperty(window, "__quvoBridge", { value: {} }), TypeError);
  assert.equal(page({ window }).window.__quvoBridge, bridge, "a second run keeps the first bridge");
});
