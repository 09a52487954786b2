// Requests through the host's fetch commands: the call sequence, chunked bodies and aborts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHttp, CANCELLED } from "../../dist/assets/host/http.js";

function fakeHost({ status = 200, chunks = [[104, 105], []], hang = null } = {}) {
  const calls = [];
  const queue = chunks.map((c) => Uint8Array.from(c));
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
