// The client's backend module against the local backend (tests/fixtures/backend.mjs), both sides of
// backend-api.md: browser sign-in with its refused and expired exchanges, token refresh, the account
// check, connecting a computer with its code, the devices list, revocation and sign-out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createBackend, EXCHANGE_EXPIRED, EXCHANGE_INVALID, SIGNED_OUT, UNREACHABLE } from "../../dist/assets/backend.js";
import { HostAdapter } from "../../dist/assets/host/adapter.js";

let child;
let origin;

before(async () => {
  child = spawn(process.execPath, [new URL("../fixtures/backend.mjs", import.meta.url).pathname, "--port", "0", "--lifetime", "120"],
    { stdio: ["ignore", "pipe", "ignore"] });
  const [line] = await once(child.stdout, "data");
  origin = String(line).trim().replace(/^listening /, "");
});
after(() => child.kill());

// The host's fetch commands, as the page's http module answers them.
async function http(url, { method = "GET", headers = {}, body = null, signal = null } = {}) {
  const response = await fetch(url, { method, headers, body, signal, redirect: "manual" });
  const bytes = new Uint8Array(await response.arrayBuffer());
  return { status: response.status, ok: response.ok, headers: response.headers, text: () => new TextDecoder().decode(bytes) };
}

const post = (path, body, headers = {}) => fetch(origin + path, { method: "POST", body, redirect: "manual", headers });
const json = async (path) => (await fetch(origin + path)).json();

// What a person does in the browser: opens the start address and presses a button. Answers the
// "auth" link the browser is sent to.
async function inBrowser(url, action) {
  const page = await (await fetch(url)).text();
  assert.match(page, /asks to sign in as <b>you@example\.com<\/b>/);
  const request = new URL(url).searchParams.get("request");
  const answer = await post("/signin", new URLSearchParams({ request, action }));
  assert.equal(answer.status, 303);
  return answer.headers.get("location");
}

function client(tokens = null, nowMs = () => Date.now()) {
  const session = { current: tokens, saved: 0 };
  const backend = createBackend({ http, info: { apiUrl: `${origin}/` }, now: nowMs,
    session: { tokens: async () => session.current, save: async (t) => { session.current = t; session.saved++; } } });
  return { backend, session };
}

// A page's sign-in: the adapter's wait for the "auth" link, with the link delivered like the host's.
async function signIn(backend, action = "allow") {
  const handlers = new Map();
  const bridge = { listen: async (e, fn) => handlers.set(e, fn), invoke: async (command, args) => {
    if (command === "open_external") queueMicrotask(async () => handlers.get("deep-link")(await inBrowser(args.url, action)));
  } };
  const adapter = new HostAdapter({ bridge, info: {}, label: "main" });
  await adapter.subscribe();
  return new URLSearchParams(await adapter.browserSignIn((state) => backend.signInStart({ state })));
}

test("browser sign-in: the exchange gives the tokens item once; cancelled, reused and expired links are refused", async () => {
  const { backend } = client();
  const query = await signIn(backend);
  assert.ok(query.get("exchange"));
  const tokens = await backend.finishSignIn(query);
  assert.deepEqual(Object.keys(tokens), ["accessToken", "refreshToken", "deviceId", "expiresAt"]);
  assert.ok(tokens.expiresAt > Date.now() + 3_000_000);
  await assert.rejects(backend.finishSignIn(query), { message: EXCHANGE_INVALID });

  const other = await signIn(backend);
  other.set("state", "x".repeat(32));
  await assert.rejects(backend.finishSignIn(other), { message: EXCHANGE_INVALID }, "bound to the state it was made for");

  await post("/_control/mode", JSON.stringify({ exchangeTtl: -1 }), { "content-type": "application/json" });
  await assert.rejects(backend.finishSignIn(await signIn(backend)), { message: EXCHANGE_EXPIRED });
  await post("/_control/mode", JSON.stringify({ exchangeTtl: 300 }), { "content-type": "application/json" });

  const cancelled = await signIn(backend, "deny");
  assert.equal(cancelled.get("error"), "access_denied");
  assert.equal(cancelled.has("exchange"), false);
});

test("connecting a computer: the code approved by the signed-in account, then the account check and devices follow it", async () => {
  const { backend } = client();
  const { backend: account } = client(await backend.finishSignIn(await signIn(backend)));
  assert.equal(await account.accountCheck({ deviceId: null }), false, "no computer yet");
  assert.equal(await account.account(), "you@example.com", "settings name the signed-in account");

  const start = await (await post("/v1/nodes/pair/start", JSON.stringify({ name: "Desk", platform: "linux" }))).json();
  assert.equal(start.url, `${origin}/app/devices?pair=${start.code}`);
  await account.approvePairCode(start.code.toLowerCase().replace("-", ""));
  const polled = await (await post("/v1/nodes/pair/poll", JSON.stringify({ pairingId: start.pairingId, pollToken: start.pollToken }))).json();
  assert.equal(polled.status, "approved");
  assert.deepEqual(polled.approvedBy, { email: "you@example.com" });
  await assert.rejects(account.approvePairCode(start.code), { message: /already approved/ });
  await assert.rejects(account.approvePairCode("ZZZZ-ZZZZ"), { message: /No computer is waiting with this code/ });

  const devices = await account.devices();
  const mine = devices.find((d) => d.id === polled.deviceId);
  assert.deepEqual(mine, { id: polled.deviceId, nodeId: polled.deviceId, name: "Desk", revoked: false, linked: false });
  assert.equal(await account.accountCheck({ deviceId: polled.deviceId }), true);
  assert.equal(await account.accountCheck({ deviceId: null }), true);

  // The node's link: a held request ends with "revoked" the moment the account removes the computer.
  const bearer = { authorization: `Bearer ${polled.token}`, "content-type": "application/json" };
  assert.equal((await post("/v1/nodes/link", JSON.stringify({ deviceId: polled.deviceId, wait: 0 }), bearer)).status, 200);
  const heldLink = post("/v1/nodes/link", JSON.stringify({ deviceId: polled.deviceId, wait: 30 }), bearer);
  for (let i = 0; i < 100 && !(await json("/_control/devices")).find((d) => d.deviceId === polled.deviceId)?.linked; i++)
    await new Promise((r) => setTimeout(r, 20));
  assert.equal((await account.devices()).find((d) => d.id === polled.deviceId).linked, true);
  await post("/_control/revoke", JSON.stringify({ deviceId: polled.deviceId }), { "content-type": "application/json" });
  const answer = await heldLink;
  assert.equal(answer.status, 403);
  assert.equal((await answer.json()).error, "revoked");
  assert.equal(await account.accountCheck({ deviceId: polled.deviceId }), false);
  assert.equal((await post("/v1/nodes/link", "{}", { authorization: "Bearer nope" })).status, 401);
});

test("tokens: refreshed shortly before they end, and refused once signed out", async () => {
  const { backend } = client();
  const tokens = await backend.finishSignIn(await signIn(backend));
  const { backend: account, session } = client({ ...tokens, expiresAt: Date.now() + 1000 });
  assert.equal(await account.accountCheck({}), false);
  assert.equal(session.saved, 1);
  assert.notEqual(session.current.accessToken, tokens.accessToken);
  assert.equal(await account.accountCheck({}), false);
  assert.equal(session.saved, 1, "a fresh token is used as it is");

  await account.signOut();
  await assert.rejects(account.devices(), { message: SIGNED_OUT });
  assert.equal(await account.accountCheck({}), null, "no answer rather than a wrong one");
  const { backend: signedOut } = client(null);
  await assert.rejects(signedOut.devices(), { message: SIGNED_OUT });
});

test("an unreachable service reads as a network problem", async () => {
  const backend = createBackend({ http: async () => { throw new Error("connection refused"); }, info: { apiUrl: origin } });
  await assert.rejects(backend.signInStart({ state: "s".repeat(20) }), { message: UNREACHABLE });
});

test("browser sign-in links: an error without state ends the wait at once; `next` survives the trip", async () => {
  const handlers = new Map();
  const bridge = { listen: async (e, fn) => handlers.set(e, fn), invoke: async () => null };
  const adapter = new HostAdapter({ bridge, info: {}, label: "main" });
  await adapter.subscribe();
  const link = (text) => handlers.get("deep-link")(text);
  const waiting = adapter.browserSignIn(async () => "https://id.example/start");
  await new Promise((r) => setImmediate(r));
  link("morlu://auth/callback?exchange=x");
  link("morlu://auth/callback?error=access_denied&state=another-page");
  link("morlu://auth/callback?error=access_denied&exchange=x");
  assert.equal(adapter.signInWaiting, true, "an exchange, or an error made for another wait, never ends this one");
  link("morlu://auth/callback?error=server_error");
  assert.equal(await waiting, "?error=server_error");

  const { callbackPath } = await import("../../dist/assets/views/signin.js");
  assert.equal(callbackPath("?exchange=e&state=s", "?next=%2Fapp%2Fdevices%3Fpair%3DAB"),
    "/auth/callback?exchange=e&state=s&next=%2Fapp%2Fdevices%3Fpair%3DAB");
  assert.equal(callbackPath("?exchange=e&state=s&next=%2Fapp%2Fsettings", "?next=%2Fapp%2Fdevices"),
    "/auth/callback?exchange=e&state=s&next=%2Fapp%2Fdevices", "the page's own next, not the link's");
  assert.equal(callbackPath("?exchange=e&state=s", ""), "/auth/callback?exchange=e&state=s");
});

test("the notice naming who connected this computer gives way once it is revoked", async () => {
  const { NodeBanner } = await import("../../dist/assets/lib/banner.js");
  let state = { paired: true, reachable: true, link: { state: "connected" } };
  const bridge = { invoke: async (command) => (command === "computer_state" ? state : null), listen: async () => {} };
  const b = new NodeBanner({ bridge, backend: { accountCheck: async () => true }, flags: { node: true }, signedIn: () => true, visible: () => true });
  await b.startPairing({ show: false });
  await b.onPairing({ state: "done", approvedBy: "you@example.com" });
  assert.deepEqual(b.notice, { approvedBy: "you@example.com" });
  await b.readState();
  assert.ok(b.notice, "kept while the computer stays connected");
  state = { paired: true, reachable: false, revoked: true, helper: "revoked" };
  await b.readState();
  assert.equal(b.notice, null);
  assert.deepEqual(b.need(), { kind: "revoked" });
});

test("the banner's details: the code's approval link, and the node's last error only for a link that is down", async () => {
  const { pairLink, linkErrorText } = await import("../../dist/assets/views/pair-code.js");
  assert.equal(pairLink("http://127.0.0.1:18080//", "AB12-CD34"), "http://127.0.0.1:18080/app/devices?pair=AB12-CD34");
  const computer = (last_error) => ({ link: { state: "backoff", last_error } });
  const error = "The network connection to the service failed: Connection refused";
  for (const [need, state, expected] of [
    [{ kind: "offline", why: "retrying" }, computer(error), `Last error: ${error}`],
    [{ kind: "offline", why: "stopped" }, computer(` ${"x".repeat(400)} `), `Last error: ${"x".repeat(299)}…`],
    [{ kind: "offline", why: "node-down" }, computer(error), null],
    [{ kind: "offline", why: "unreachable" }, computer("  "), null],
    [{ kind: "offline", why: "unreachable" }, { link: null }, null],
    [{ kind: "connect" }, computer(error), null],
  ]) assert.equal(linkErrorText(need, state), expected, JSON.stringify(need));
});
