// The server switch's rules and the secret items, with the cases the host's tests read too.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { typedServerOrigin, judgeDiscovery } from "../../dist/assets/lib/server-rule.js";
import { keyPrefix, SecretStore, TOKENS, DEVICE_KEY } from "../../dist/assets/lib/secrets.js";

const cases = JSON.parse(readFileSync(new URL("../fixtures/server-cases.json", import.meta.url), "utf8"));

function answerOf(answer) {
  if (!answer) return answer;
  if (answer.document) return { status: answer.status, body: JSON.stringify(answer.document) };
  if (answer.bodyOfLength) return { status: answer.status, body: `{"service":"quvo"${" ".repeat(answer.bodyOfLength - 18)}}` };
  return answer;
}

test("typed server addresses", () => {
  for (const [typed, origin] of cases.typed) assert.equal(typedServerOrigin(typed), origin, typed);
});

test("discovery answers", () => {
  for (const { origin, answer, result } of cases.discovery) {
    const got = judgeDiscovery(origin, answerOf(answer));
    if (result.reason) assert.deepEqual(got, { ok: false, reason: result.reason }, JSON.stringify(answer));
    else {
      assert.equal(got.ok, true, JSON.stringify(answer));
      assert.deepEqual(got.server, result.server);
      assert.deepEqual([got.foreignHosts, got.needsSetup, got.version], [result.foreignHosts, result.needsSetup, result.version]);
    }
  }
  assert.equal(answerOf({ status: 200, bodyOfLength: 16385 }).body.length, 16385);
  assert.equal(judgeDiscovery("https://chat.example.org", answerOf({ status: 200, bodyOfLength: 16384 })).reason,
    "not-a-server", "just inside the limit it is read, and still not a server: no edition");
});

test("a discovery carrying a choice the host refuses is refused", () => {
  for (const choice of cases.hostRefuses) {
    const document = { service: "quvo", edition: "cloud", apiUrl: choice.apiUrl, edgeUrl: choice.edgeUrl, webUrl: choice.webUrl };
    const got = judgeDiscovery(choice.origin, { status: 200, body: JSON.stringify(document) });
    assert.equal(got.ok, false, JSON.stringify(choice));
  }
});

test("secret key prefix equals the host's server id", async () => {
  assert.equal(await keyPrefix(null), "pelkin.");
  for (const { server, id } of cases.serverIds) assert.equal(await keyPrefix(server), `pelkin.srv.${id}.`);
});

function fakeBridge(answers = {}) {
  const calls = [];
  const store = new Map();
  return {
    calls,
    store,
    invoke: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (answer instanceof Error) throw answer;
      if (typeof answer === "function") return answer(args);
      if (command === "secret_get") return store.get(args.key) ?? null;
      if (command === "secret_set") store.set(args.key, args.value);
      if (command === "secret_delete") store.delete(args.key);
      return null;
    },
  };
}

test("secret items: cache, tokens always read and reported, device key made once", async () => {
  const bridge = fakeBridge();
  const secrets = new SecretStore({ bridge, prefix: "pelkin." });
  assert.equal(await secrets.tokens(), null);
  await secrets.set(TOKENS, JSON.stringify({ accessToken: "a", refreshToken: "r", deviceId: "d", expiresAt: 1 }));
  assert.equal((await secrets.tokens()).accessToken, "a");
  await secrets.delete(TOKENS);
  const key = await secrets.deviceKey();
  assert.match(key, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(await secrets.deviceKey(), key);
  assert.deepEqual(bridge.calls, [
    ["secret_get", { key: "pelkin.pelkin.tokens" }],
    ["session_state", { signedIn: false }],
    ["secret_set", { key: "pelkin.pelkin.tokens", value: '{"accessToken":"a","refreshToken":"r","deviceId":"d","expiresAt":1}' }],
    ["session_state", { signedIn: true }],
    ["secret_get", { key: "pelkin.pelkin.tokens" }],
    ["session_state", { signedIn: true }],
    ["secret_delete", { key: "pelkin.pelkin.tokens" }],
    ["session_state", { signedIn: false }],
    ["secret_get", { key: "pelkin.pelkin.deviceKey" }],
    ["secret_set", { key: "pelkin.pelkin.deviceKey", value: key }],
  ]);
});

test("secret failures reach the caller and leave the cache alone", async () => {
  for (const error of [new Error("boom"), "cancelled"]) {
    const bridge = fakeBridge({ secret_set: () => { throw error; } });
    const secrets = new SecretStore({ bridge, prefix: "pelkin." });
    bridge.store.set("pelkin." + DEVICE_KEY, "old");
    await assert.rejects(secrets.set(DEVICE_KEY, "new"), (e) => e === error);
    assert.equal(await secrets.get(DEVICE_KEY), "old");
    await assert.rejects(secrets.set(TOKENS, "{}"));
    assert.equal(bridge.calls.filter(([c]) => c === "session_state").length, 0, "a failed write reports nothing");
  }
});

test("slow secret calls raise the waiting notice once, and end it with the last", async () => {
  const timers = [];
  const signals = [];
  const pending = [];
  const bridge = { invoke: (command) => (command === "session_state" ? Promise.resolve(null) : new Promise((r) => pending.push(r))) };
  const secrets = new SecretStore({
    bridge, prefix: "p.", signal: (name, on) => signals.push([name, on]),
    setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; },
    clearTimer: (id) => { timers[id].live = false; },
  });
  const a = secrets.get("one"), b = secrets.get("two"), c = secrets.get("three");
  assert.deepEqual(timers.map((t) => t.ms), [4000, 4000, 4000]);
  timers[0].fn();
  timers[1].fn();
  pending[2](null);
  await c;
  assert.deepEqual(signals, [["quvo:keychain-wait", true]]);
  pending[0]("x");
  await a;
  assert.deepEqual(signals, [["quvo:keychain-wait", true]]);
  pending[1]("y");
  await b;
  assert.deepEqual(signals, [["quvo:keychain-wait", true], ["quvo:keychain-wait", false]]);
});
