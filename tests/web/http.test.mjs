// Requests through the host's fetch commands: the call sequence, chunked bodies, limits and aborts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHttp, CANCELLED, BODY_LIMIT, tooLargeText } from "../../dist/assets/host/http.js";
import { createBackend } from "../../dist/assets/backend.js";

function fakeHost({ status = 200, chunks = [[104, 105], []], hang = null } = {}) {
  const calls = [];
  const queue = chunks.map((c) => (c instanceof Uint8Array ? c : Uint8Array.from(c)));
  return {
    calls,
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (hang === command) return new Promise(() => {});
      if (command === "plugin:http|fetch") return 7;
      if (command === "plugin:http|fetch_send")
        return { status, statusText: "OK", url: args.rid === 7 ? "http://127.0.0.1:1/x" : "", headers: [["content-type", "text/plain"]], rid: 8 };
      if (command === "plugin:http|fetch_read_body") return queue.shift();
      return null;
    },
  };
}

test("a request's calls, its headers and a body read to its empty end", async () => {
  const host = fakeHost({ chunks: [[123, 34], [97, 34, 58, 49, 125], []] });
  const response = await createHttp(host)("http://127.0.0.1:1/x", { method: "POST", headers: { "x-a": 1 }, body: "hi", noCache: true });
  assert.equal(response.status, 200);
  assert.deepEqual(response.json(), { a: 1 });
  assert.equal(response.headers.get("content-type"), "text/plain");
  assert.deepEqual(host.calls, [
    ["plugin:http|fetch", { clientConfig: { method: "POST", url: "http://127.0.0.1:1/x",
      headers: [["x-a", "1"], ["cache-control", "no-cache"], ["pragma", "no-cache"]], data: [104, 105] } }],
    ["plugin:http|fetch_send", { rid: 7 }],
    ["plugin:http|fetch_read_body", { rid: 8 }],
    ["plugin:http|fetch_read_body", { rid: 8 }],
    ["plugin:http|fetch_read_body", { rid: 8 }],
  ]);
});

test("statuses without a body are not read", async () => {
  for (const status of [204, 304]) {
    const host = fakeHost({ status });
    const response = await createHttp(host)("http://127.0.0.1:1/");
    assert.equal(response.text(), "");
    assert.deepEqual(host.calls.map(([c]) => c).slice(-1), ["plugin:http|fetch_cancel_body"]);
  }
});

test("an abort fails with the cancelled text and cancels on the host", async () => {
  for (const [hang, cancel] of [["plugin:http|fetch_send", ["plugin:http|fetch_cancel", { rid: 7 }]],
    ["plugin:http|fetch_read_body", ["plugin:http|fetch_cancel_body", { rid: 8 }]]]) {
    const host = fakeHost({ hang });
    const controller = new AbortController();
    const pending = createHttp(host)("http://127.0.0.1:1/", { signal: controller.signal });
    await new Promise((r) => setTimeout(r, 5));
    controller.abort();
    await assert.rejects(pending, { message: CANCELLED });
    assert.deepEqual(host.calls.at(-1), cancel);
  }
  const host = fakeHost();
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(createHttp(host)("http://x/", { signal: controller.signal }), { message: CANCELLED });
  assert.deepEqual(host.calls, []);
});

test("the online probe judges the status alone: the body is cancelled unread, however slow or large", async () => {
  for (const status of [200, 404, 503]) {
    const host = fakeHost({ status, hang: "plugin:http|fetch_read_body" });
    const backend = createBackend({ http: createHttp(host), info: { apiUrl: "http://127.0.0.1:1/" } });
    assert.equal(await backend.probe(new AbortController().signal), status);
    assert.equal(host.calls[0][1].clientConfig.url, "http://127.0.0.1:1/v1/config");
    assert.deepEqual(host.calls.slice(1).map(([c]) => c), ["plugin:http|fetch_send", "plugin:http|fetch_cancel_body"]);
  }
});

test("a body over its limit stops being read, is cancelled and fails", async () => {
  const host = fakeHost({ chunks: [[1, 2, 3], [4, 5], [6], []] });
  await assert.rejects(createHttp(host)("http://127.0.0.1:1/", { limit: 4 }), { message: tooLargeText(4) });
  assert.deepEqual(host.calls.slice(2).map(([c]) => c),
    ["plugin:http|fetch_read_body", "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body"]);
  // Without a limit of its own a request has the client's: exactly at it is read, one byte more is not.
  const at = fakeHost({ chunks: [new Uint8Array(BODY_LIMIT), []] });
  assert.equal((await createHttp(at)("http://127.0.0.1:1/")).bytes.length, BODY_LIMIT);
  const over = fakeHost({ chunks: [new Uint8Array(BODY_LIMIT), [1], []] });
  await assert.rejects(createHttp(over)("http://127.0.0.1:1/"), { message: tooLargeText(BODY_LIMIT) });
});
