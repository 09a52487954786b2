// The client's backend module against the local backend (tests/fixtures/backend.mjs), both sides of
// backend-api.md: browser sign-in with its refused and expired exchanges, token refresh, the account
// check, connecting a computer with its code, the devices list, revocation and sign-out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { request as httpRequest } from "node:http";
import { createBackend, EXCHANGE_EXPIRED, EXCHANGE_INVALID, SIGNED_OUT, UNREACHABLE } from "../../dist/assets/backend.js";
import { HostAdapter } from "../../dist/assets/host/adapter.js";

let child;
let origin;
let controlToken;

before(async () => {
  child = spawn(process.execPath, [new URL("../fixtures/backend.mjs", import.meta.url).pathname, "--port", "0", "--lifetime", "120"],
    { stdio: ["ignore", "pipe", "ignore"] });
  let printed = "";
  while (!/\ncontrol-token \S+\n/.test(printed)) printed += String((await once(child.stdout, "data"))[0]);
  origin = /^listening (\S+)$/m.exec(printed)[1];
  controlToken = /^control-token (\S+)$/m.exec(printed)[1];
});
after(() => child.kill());

// The host's fetch commands, as the page's http module answers them.
async function http(url, { method = "GET", headers = {}, body = null, signal = null } = {}) {
  const response = await fetch(url, { method, headers, body, signal, redirect: "manual" });
  const bytes = new Uint8Array(await response.arrayBuffer());
  return { status: response.status, ok: response.ok, headers: response.headers, text: () => new TextDecoder().decode(bytes) };
}

const post = (path, body, headers = {}) => fetch(origin + path, { method: "POST", body, redirect: "manual", headers });
// The control routes, with the token the backend printed.
const steer = (path, body = {}) => post(path, JSON.stringify(body), { "content-type": "application/json", "x-control-token": controlToken });
const json = async (path) => (await fetch(origin + path, { headers: { "x-control-token": controlToken } })).json();

// What a person does in the browser: opens the start address and presses a button. Answers the
// "auth" link the browser is sent to.
async function inBrowser(url, action) {
  const page = await (await fetch(url)).text();
  assert.match(page, /asks to sign in as <b>you@example\.com<\/b>/);
  const request = new URL(url).searchParams.get("request");
  const press = (answer) => post("/signin", new URLSearchParams({ request, action: answer }),
    { origin: new URL(url).origin, "sec-fetch-site": "same-origin" });
  const answer = await press(action);
  assert.equal(answer.status, 303);
  const link = answer.headers.get("location");
  // Once answered, the page lets the person go and offers the same answer again, in case the browser
  // did not hand the link to the app; the other answer no longer counts.
  assert.match(page, /You can close this tab\.[^]*>Open Quvo AI again</);
  assert.equal((await press(action)).headers.get("location"), link);
  assert.equal((await press(action === "allow" ? "deny" : "allow")).status, 409);
  return link;
}

function client(tokens = null, nowMs = () => Date.now()) {
  const session = { current: tokens, saved: 0 };
  const backend = createBackend({ http, info: { apiUrl: `${origin}/` }, now: nowMs,
    session: { tokens: async () => session.current, save: async (t) => { session.current = t; session.saved++; } } });
  return { backend, session };
}

// A page's sign-in: the adapter's wait for the "auth" link, with the link delivered like the host's.
// Answers what the callback page takes: { exchange, state, verifier, error }, and the link's query.
// A failure in the browser fails the sign-in at once and ends its wait, instead of leaving it to wait.
async function signIn(backend, action = "allow", { beforeApp = async () => {} } = {}) {
  const handlers = new Map();
  let browserFailed;
  const browser = new Promise((_, reject) => { browserFailed = reject; });
  const bridge = { listen: async (e, fn) => handlers.set(e, fn), invoke: async (command, args) => {
    if (command === "open_external") queueMicrotask(() => (async () => {
      const link = await inBrowser(args.url, action);
      await beforeApp(link);
      handlers.get("deep-link")(link);
    })().catch((error) => {
      browserFailed(error);
      adapter.cancelSignIn();
    }));
  } };
  const adapter = new HostAdapter({ bridge, info: {}, label: "main" });
  await adapter.subscribe();
  const query = await Promise.race([browser, adapter.browserSignIn(({ state, challenge }) => backend.signInStart({ state, challenge }))]);
  return { ...adapter.takeSignIn(query), query: new URLSearchParams(query) };
}

test("browser sign-in: the exchange gives the tokens item once; cancelled, reused and expired links are refused", async () => {
  const { backend } = client();
  const completed = await signIn(backend);
  assert.ok(completed.exchange);
  const tokens = await backend.finishSignIn(completed);
  assert.deepEqual(Object.keys(tokens), ["accessToken", "refreshToken", "deviceId", "expiresAt"]);
  assert.ok(tokens.expiresAt > Date.now() + 3_000_000);
  await assert.rejects(backend.finishSignIn(completed), { message: EXCHANGE_INVALID });

  const other = await signIn(backend);
  await assert.rejects(backend.finishSignIn({ ...other, state: "x".repeat(32) }), { message: EXCHANGE_INVALID },
    "bound to the state it was made for");

  await steer("/_control/mode", { exchangeTtl: -1 });
  await assert.rejects(backend.finishSignIn(await signIn(backend)), { message: EXCHANGE_EXPIRED });
  await steer("/_control/mode", { exchangeTtl: 300 });

  const cancelled = await signIn(backend, "deny");
  assert.equal(cancelled.error, "access_denied");
  assert.equal(cancelled.exchange, null);
});

test("browser sign-in: whoever reads the link without the page's verifier is refused, and the app's own exchange works", async () => {
  const { backend } = client();
  const exchangeAs = (body) => post("/v1/auth/exchange", JSON.stringify(body), { "content-type": "application/json" });
  const taken = [];
  // Another account reads the link from the command line and redeems it first, every way it can.
  const completed = await signIn(backend, "allow", { beforeApp: async (link) => {
    const params = new URL(link).searchParams;
    const stolen = { exchange: params.get("exchange"), state: params.get("state") };
    for (const body of [stolen, { ...stolen, codeVerifier: "" }, { ...stolen, codeVerifier: "v".repeat(64) },
      { ...stolen, codeVerifier: stolen.state.padEnd(43, "0") }, { ...stolen, codeVerifier: 42 }]) {
      const answer = await exchangeAs(body);
      taken.push([answer.status, (await answer.json()).error]);
    }
  } });
  assert.deepEqual(taken, Array(5).fill([400, "exchange_invalid"]));
  const tokens = await backend.finishSignIn(completed);
  const me = await fetch(`${origin}/v1/me`, { headers: { authorization: `Bearer ${tokens.accessToken}` } });
  assert.deepEqual(await me.json(), { email: "you@example.com" }, "the app signed in after all");

  // The start must carry an S256 challenge.
  const state = "s".repeat(20);
  const challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  for (const [body, expected] of [
    [{ state }, [400, "bad_challenge"]],
    [{ state, codeChallenge: challenge }, [400, "bad_challenge"]],
    [{ state, codeChallenge: "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", codeChallengeMethod: "plain" }, [400, "bad_challenge"]],
    [{ state, codeChallenge: challenge.slice(1), codeChallengeMethod: "S256" }, [400, "bad_challenge"]],
    [{ state, codeChallenge: challenge, codeChallengeMethod: "S256" }, [200, undefined]],
  ]) {
    const answer = await post("/v1/auth/app/start", JSON.stringify(body), { "content-type": "application/json" });
    assert.deepEqual([answer.status, (await answer.json()).error], expected, JSON.stringify(body));
  }

  // RFC 7636's own example: the verifier whose challenge started the sign-in is the one that works.
  const { link } = await (await steer("/_control/signin")).json();
  const params = new URL(link).searchParams;
  const issued = { exchange: params.get("exchange"), state: params.get("state") };
  assert.equal((await exchangeAs({ ...issued, codeVerifier: "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXl" })).status, 400);
  assert.equal((await exchangeAs({ ...issued, codeVerifier: "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk" })).status, 200);
});

test("the control routes act only with the backend's token; the pages' forms also from its own pages", async () => {
  // node:http, since fetch leaves out the Host header it is given.
  const send = (method, path, headers = {}) => new Promise((resolve, reject) => {
    const request = httpRequest(origin + path, { method, headers: { "content-type": "application/x-www-form-urlencoded", ...headers } },
      (answer) => answer.resume().on("end", () => resolve(answer.statusCode)));
    request.on("error", reject);
    request.end(method === "POST" ? "deviceId=-&code=-" : undefined);
  });
  const host = new URL(origin).host;
  const port = new URL(origin).port;
  const token = { "x-control-token": controlToken };
  const ownPage = (name = host) => ({ host: name, origin: `http://${name}`, "sec-fetch-site": "same-origin" });
  for (const [what, method, path, headers, status] of [
    ["a control route without the token", "POST", "/_control/revoke", {}, 403],
    ["a control route with a wrong token", "POST", "/_control/mode", { "x-control-token": "x".repeat(48) }, 403],
    ["a control read without the token", "GET", "/_control/requests", {}, 403],
    ["a control route from the backend's own page, without the token", "POST", "/_control/revoke", ownPage(), 403],
    ["a control read from the backend's own page, without the token", "GET", "/_control/requests", { "sec-fetch-site": "same-origin" }, 403],
    ["a control route with the token", "POST", "/_control/mode", token, 200],
    ["a control read with the token", "GET", "/_control/requests", token, 200],
    ["another site's form", "POST", "/devices/revoke", { origin: "http://evil.example" }, 403],
    ["a form that says cross-site", "POST", "/pair/approve", { "sec-fetch-site": "cross-site" }, 403],
    ["a form of a neighbouring site", "POST", "/devices/revoke", { origin: "http://localhost:1", "sec-fetch-site": "same-site" }, 403],
    ["a form without a browser's marks", "POST", "/devices/revoke", {}, 403],
    ["a name rebound to this address", "POST", "/devices/revoke", ownPage(`rebound.example:${port}`), 403],
    ["a form from the backend's own page", "POST", "/devices/revoke", ownPage(), 303],
    ["a form from its own page under another loopback name", "POST", "/devices/revoke", ownPage(`localhost:${port}`), 303],
    ["a form from an older browser without Origin", "POST", "/pair/approve", { "sec-fetch-site": "same-origin" }, 303],
    ["a form from a browser without Sec-Fetch-Site", "POST", "/pair/approve", { origin }, 303],
    ["a form with the token", "POST", "/pair/approve", token, 303],
  ]) assert.equal(await send(method, path, headers), status, what);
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
  await steer("/_control/revoke", { deviceId: polled.deviceId });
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

test("browser sign-in: `next` survives the trip through the browser", async () => {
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
