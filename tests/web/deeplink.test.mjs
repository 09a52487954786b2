import { test } from "node:test";
import assert from "node:assert/strict";
import { readDeepLink } from "../../dist/assets/lib/deeplink.js";

test("deep-link grammar", () => {
  const go = (navigate, event) => (event ? { navigate, event } : { navigate });
  const id128 = "a".repeat(128);
  const cases = [
    ["morlu://devices", go("/app/devices")],
    ["MORLU://DEVICES", go("/app/devices")],
    ["quvo:computer", go("/app/devices")],
    ["quvo:///settings/x?y=1", go("/app/settings")],
    ["morlu://memory", go("/app/settings")],
    ["morlu://today", go("/app/tasks")],
    ["morlu://nothing-here", null],
    ["https://devices/", null],
    ["devices", null],
    ["morlu://connect-computer", go("/app/connections", "quvo:connect-computer")],
    ["morlu://connections?auto=codex", go("/app/connections?auto=codex")],
    ["morlu://connections?auto=claude_code&x=1", go("/app/connections?auto=claude_code")],
    ["morlu://connections?auto=other", go("/app/connections")],
    ["morlu://w/abc_1", go("/app/w/abc_1")],
    ["morlu://w/abc/", go("/app/w/abc")],
    ["morlu://workspace/", go("/app")],
    [`morlu://workspace/${id128}`, go(`/app/w/${id128}`)],
    [`morlu://workspace/${id128}b`, go("/app")],
    ["morlu:/w/xyz", go("/app/w/xyz")],
    ["morlu:///workspace/xyz", go("/app/w/xyz")],
    ["morlu:w/xyz", go("/app")],
    ["morlu://w/a.b", go("/app")],
    ["morlu://chat", go("/app")],
    ["morlu://chat?q=%20%20%20", go("/app")],
    ["morlu://chat?session=a%2Fb&q=hello", go("/app?q=hello")],
    ["morlu://open?session=s1&q=hi+there", go("/app?q=hi+there&s=s1")],
    ["morlu://chat?q=%20padded%20", go("/app?q=+padded+")],
    ["morlu://auth/callback?exchange=abc", { auth: "morlu://auth/callback?exchange=abc" }],
    ["morlu://auth/callback/?exchange=abc", { auth: "morlu://auth/callback/?exchange=abc" }],
    ["morlu://auth?error=denied", { auth: "morlu://auth?error=denied" }],
    ["morlu://auth/?error=denied", null],
    ["morlu://auth/callback?code=1", null],
    ["morlu://auth/callback//?exchange=1", null],
    ["morlu://auth/other?exchange=1", null],
    ["morlu:auth/callback?exchange=1", null],
    ["morlu:///auth/callback?exchange=1", null],
    [42, null],
  ];
  for (const [link, expected] of cases) assert.deepEqual(readDeepLink(link), expected, String(link));
});

test("a link of 8192 characters is read, one of 8193 is ignored; q keeps its first 4000 characters", () => {
  const head = "morlu://chat?q=";
  const fill = (n) => head + "x".repeat(n - head.length);
  assert.deepEqual(readDeepLink(fill(8192)), { navigate: `/app?q=${"x".repeat(4000)}` });
  assert.equal(readDeepLink(fill(8193)), null);
});
