import { test } from "node:test";
import assert from "node:assert/strict";
import { fragmentView, windowRoute, sidebarStartsOpen, MAIN_SIDEBAR_KEY } from "../../dist/assets/lib/route.js";

const base = "app://localhost";

test("window route of each page address", () => {
  const main = { view: "app", label: "main", secondary: false, sidebar: null, startPath: null };
  const chat = (label, sidebar, startPath) => ({ view: "app", label, secondary: true, sidebar, startPath });
  const long = "c".repeat(200);
  const cases = [
    ["/", main],
    ["/index.html", main],
    ["/#quickask", { view: "quickask", label: "quickask", secondary: false, sidebar: null, startPath: null }],
    ["/index.html#/approval", { view: "approval", label: "approval", secondary: false, sidebar: null, startPath: null }],
    ["/index.html?win=win-3#quickask", { view: "quickask", label: "quickask", secondary: false, sidebar: null, startPath: null }],
    ["/index.html#//quickask", main],
    ["/index.html?win=win-1234567", main],
    ["/index.html?win=win-", main],
    ["/index.html?win=Win-2", main],
    ["/index.html?win=win-2a", main],
    ["/index.html?win=win-7&sb=1", chat("win-7", true, "/app")],
    ["/index.html?win=win-7&sb=0&chat=abc", chat("win-7", false, "/app?s=abc")],
    ["/index.html?win=win-7&sb=x&chat=a%20b&helper=h%2F1", chat("win-7", null, "/app?s=a+b&helper=h%2F1")],
    ["/index.html?win=win-7&helper=h1", chat("win-7", null, "/app")],
    [`/index.html?win=win-7&chat=${long}&helper=h1`, chat("win-7", null, "/app?helper=h1")],
    [`/index.html?win=win-7&chat=${long.slice(1)}`, chat("win-7", null, `/app?s=${long.slice(1)}`)],
    [`/index.html?win=win-7&chat=a&helper=${long}`, chat("win-7", null, "/app?s=a")],
  ];
  for (const [path, expected] of cases) assert.deepEqual(windowRoute(base + path), expected, path);
});

test("fragment view", () => {
  for (const [hash, expected] of [["", null], ["#", null], ["#approval", "approval"], ["#/quickask", "quickask"],
    ["#Quickask", null], ["#quickask/", null]])
    assert.equal(fragmentView(hash), expected, hash);
});

test("sidebar starts hidden in a chat window unless shown; the main window reads its own preference", () => {
  const store = (value) => ({ getItem: (k) => (k === MAIN_SIDEBAR_KEY ? value : null) });
  const route = (secondary, sidebar) => ({ secondary, sidebar });
  assert.equal(sidebarStartsOpen(route(true, null), store(null)), false);
  assert.equal(sidebarStartsOpen(route(true, false), store(null)), false);
  assert.equal(sidebarStartsOpen(route(true, true), store("1")), true);
  assert.equal(sidebarStartsOpen(route(false, null), store("1")), false);
  assert.equal(sidebarStartsOpen(route(false, null), store("0")), true);
  assert.equal(sidebarStartsOpen(route(false, null), { getItem() { throw new Error("denied"); } }), true);
});
