import { test } from "node:test";
import assert from "node:assert/strict";
import { matchRoute, resolvePath, activeRailItem, RAIL, settingsSections, privacyParts, safeNext }
  from "../../dist/assets/lib/router.js";

test("route table: first match wins, parameters, trailing slashes, redirects", () => {
  const cases = [
    ["/app", "chat", {}, null],
    ["/app///", "chat", {}, null],
    ["/app/devices/", "devices", {}, null],
    ["/app/devices/extra", "not-found", { rest: "devices/extra" }, null],
    ["/app/agents/a%20b", "agent", { id: "a b" }, null],
    ["/app/agents/x/y", "not-found", { rest: "agents/x/y" }, null],
    ["/app/knows", "memory", {}, "/app/memory"],
    ["/app/learn", "chat", {}, "/app"],
    ["/app/learn/print/chat/42", "print-chat", { id: "42" }, null],
    ["/app/learn/print/quiz/7", "print", { kind: "quiz", id: "7" }, null],
    ["/app/learn/chat/9", "chat", { rest: "chat/9" }, "/app?s=9"],
    ["/app/learn/tasks/old", "chat", { rest: "tasks/old" }, "/app/tasks"],
    ["/app/learn/lesson/3", "chat", { rest: "lesson/3" }, "/app"],
    ["/app/settings/school", "school", {}, null],
    ["/app/w/ws_1", "workspace", { id: "ws_1" }, null],
    ["/app/work/teammates/new", "work", {}, null],
    ["/app/work/teammates/t9", "work", { id: "t9" }, null],
    ["/app/work/admin/billing", "work", { section: "billing" }, null],
    ["/app/work/nothing", "not-found", { rest: "work/nothing" }, null],
    ["/app/connect/browser", "connect-browser", {}, null],
    ["/app/%E0%A4", "not-found", { rest: "%E0%A4" }, null],
  ];
  for (const [path, area, params, redirect] of cases) {
    const route = matchRoute(path);
    assert.deepEqual([route.area, route.params, route.redirect], [area, params, redirect], path);
  }
});

test("top-level paths, the sign-in guard and where a sign-in may return", () => {
  const cases = [
    [{ pathname: "/" }, true, { kind: "redirect", to: "/app" }],
    [{ pathname: "/index.html" }, true, { kind: "not-found" }],
    [{ pathname: "/apps" }, true, { kind: "not-found" }],
    [{ pathname: "/signin/" }, false, { kind: "signin" }],
    [{ pathname: "/signup" }, true, { kind: "signup" }],
    [{ pathname: "/auth/callback" }, false, { kind: "auth-callback" }],
    [{ pathname: "/app/devices", search: "?pair=AB-12", hash: "#x" }, false,
      { kind: "redirect", to: "/signin?next=%2Fapp%2Fdevices%3Fpair%3DAB-12%23x" }],
    [{ pathname: "/app/knows" }, true, { kind: "redirect", to: "/app/memory" }],
  ];
  for (const [location, signedIn, expected] of cases)
    assert.deepEqual(resolvePath(location, signedIn), expected, location.pathname);
  assert.equal(resolvePath({ pathname: "/app/tasks" }, true).area, "tasks");
  for (const [next, expected] of [["/app/devices?x=1", "/app/devices?x=1"], ["//evil.example/app", "/app"],
    ["https://evil.example/", "/app"], ["/apps", "/app"], [null, "/app"]])
    assert.equal(safeNext(next), expected, String(next));
});

test("active rail item", () => {
  const cases = [
    ["/app", null], ["/app/", null], ["/app/w/abc", "chats"], ["/app/connect/browser", "connections"],
    ["/app/billing", "settings"], ["/app/settings/school", "settings"], ["/app/devices", "devices"],
    ["/app/agents/7", "agents"], ["/app/work/spaces/1", "work"], ["/app/knows", null], ["/app/learn", null],
  ];
  for (const [path, expected] of cases) assert.equal(activeRailItem(path), expected, path);
  assert.deepEqual(RAIL.map((r) => r.id), ["chats", "code", "tasks", "calendar", "agents", "automations", "files",
    "connections", "work", "memory", "devices", "activity", "payments", "settings"]);
});

test("settings sections in order, host-backed parts under their flags", () => {
  assert.deepEqual(settingsSections().map((s) => s.id), ["appearance", "account", "approvals", "spending", "usage",
    "notifications", "calendar", "privacy", "agents", "connections", "danger"]);
  assert.equal(settingsSections({ manageServer: true }).at(-2).id, "server");
  assert.deepEqual(privacyParts({ node: false, updates: false }), ["links", "report"]);
  assert.deepEqual(privacyParts({ node: true, updates: true }), ["links", "report", "runner", "full-access", "updates"]);
});
