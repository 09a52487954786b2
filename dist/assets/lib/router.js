// The application's paths: the top-level areas, the route table under "/app" (first match wins),
// redirects, the navigation rail and its active item, and the settings sections.

const WORK_ROUTES = ["admin", "admin/:section", "approvals", "ask", "join", "onboarding", "spaces", "spaces/:id",
  "teammates", "teammates/new", "teammates/:id", "workflows", "workflows/new", "workflows/:id"];

// [pattern, area, redirect?]; a redirect is a path or a function of the match's parameters.
export const ROUTES = [
  ["/app", "chat"],
  ["/app/activity", "activity"],
  ["/app/agents", "agents"],
  ["/app/agents/:id", "agent"],
  ["/app/automations", "automations"],
  ["/app/automations/:id", "automation"],
  ["/app/billing", "billing"],
  ["/app/calendar", "calendar"],
  ["/app/code", "code"],
  ["/app/connect/browser", "connect-browser"],
  ["/app/connections", "connections"],
  ["/app/devices", "devices"],
  ["/app/files", "files"],
  ["/app/memory", "memory"],
  ["/app/knows", "memory", "/app/memory"],
  ["/app/payments", "payments"],
  ["/app/settings", "settings"],
  ["/app/settings/school", "school"],
  ["/app/tasks", "tasks"],
  ["/app/learn", "chat", "/app"],
  ["/app/learn/print/chat/:id", "print-chat"],
  ["/app/learn/print/:kind/:id", "print"],
  ["/app/learn/*rest", "chat", (params) => olderLearningPath(params.rest)],
  ["/app/w/:id", "workspace"],
  ["/app/work", "work"],
  ...WORK_ROUTES.map((route) => [`/app/work/${route}`, "work"]),
  ["/app/*rest", "not-found"],
];

// Older learning paths that name an area of today's application land there; the rest on a new chat.
const LEARNING_MOVES = { tasks: "/app/tasks", calendar: "/app/calendar", memory: "/app/memory", agents: "/app/agents",
  files: "/app/files", activity: "/app/activity", settings: "/app/settings" };

function olderLearningPath(rest) {
  const [first, second] = String(rest).split("/");
  if (first === "chat" && second) return `/app?${new URLSearchParams({ s: second })}`;
  return LEARNING_MOVES[first] ?? "/app";
}

function decode(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

// The path without trailing "/" ("/" stays), split into segments.
export function segments(path) {
  let p = String(path);
  while (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  return p === "/" ? [] : p.slice(1).split("/");
}

// Parameters of `pattern` matched against the path's segments, or null.
export function matchPattern(pattern, pathSegments) {
  const parts = segments(pattern);
  const params = {};
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    if (part.startsWith("*")) {
      if (i >= pathSegments.length) return null;
      params[part.slice(1)] = pathSegments.slice(i).map(decode).join("/");
      return params;
    }
    if (i >= pathSegments.length) return null;
    if (part.startsWith(":")) params[part.slice(1)] = decode(pathSegments[i]);
    else if (part !== pathSegments[i]) return null;
  }
  return parts.length === pathSegments.length ? params : null;
}

// The area of an application path: { area, params, pattern, redirect }.
export function matchRoute(path) {
  const parts = segments(path);
  for (const [pattern, area, redirect] of ROUTES) {
    const params = matchPattern(pattern, parts);
    if (!params) continue;
    const to = typeof redirect === "function" ? redirect(params) : redirect;
    return { area, params, pattern, redirect: to ?? null };
  }
  return { area: "not-found", params: {}, pattern: null, redirect: null };
}

// What a page address shows: "/" moves on to "/app"; "/app..." needs a signed-in user.
// Answers { kind: "redirect", to } or { kind: "signin" | "signup" | "auth-callback" | "app" | "not-found", ... }.
export function resolvePath({ pathname, search = "", hash = "" }, signedIn) {
  const parts = segments(pathname);
  if (parts.length === 0) return { kind: "redirect", to: "/app" };
  const top = "/" + parts.join("/");
  if (top === "/signin") return { kind: "signin" };
  if (top === "/signup") return { kind: "signup" };
  if (top === "/auth/callback") return { kind: "auth-callback" };
  if (parts[0] !== "app") return { kind: "not-found" };
  if (!signedIn) return { kind: "redirect", to: "/signin?next=" + encodeURIComponent(pathname + search + hash) };
  const route = matchRoute(pathname);
  if (route.redirect) return { kind: "redirect", to: route.redirect };
  return { kind: "app", ...route };
}

// A path that a sign-in may return to: a path of this application, never another origin.
export function safeNext(next) {
  return typeof next === "string" && /^\/app([/?#]|$)/.test(next) ? next : "/app";
}

// The heading of each area.
export const AREA_TITLES = {
  chat: "Quvo", activity: "Activity", agents: "Agents", agent: "Agent", automations: "Automations", automation: "Automation",
  billing: "Billing", calendar: "Calendar", code: "Code", "connect-browser": "Connect a browser", connections: "Connections",
  devices: "Devices", files: "Files", memory: "Memory", payments: "Payments", settings: "Settings", school: "School console",
  tasks: "Tasks", "print-chat": "Print", print: "Print", workspace: "Workspace", work: "Work", "not-found": "Not found",
};

export const RAIL = [
  ["chats", "/app", "Chats"],
  ["code", "/app/code", "Code"],
  ["tasks", "/app/tasks", "Tasks"],
  ["calendar", "/app/calendar", "Calendar"],
  ["agents", "/app/agents", "Agents"],
  ["automations", "/app/automations", "Automations"],
  ["files", "/app/files", "Files"],
  ["connections", "/app/connections", "Connections"],
  ["work", "/app/work", "Work"],
  ["memory", "/app/memory", "Memory"],
  ["devices", "/app/devices", "Devices"],
  ["activity", "/app/activity", "Activity"],
  ["payments", "/app/payments", "Payments"],
  ["settings", "/app/settings", "Settings"],
].map(([id, path, label]) => ({ id, path, label }));

// The rail item shown as current for a path, or null.
export function activeRailItem(pathname) {
  const path = "/" + segments(pathname).join("/");
  if (path === "/app") return null;
  if (path.startsWith("/app/w/")) return "chats";
  if (path.startsWith("/app/connect/")) return "connections";
  if (path.startsWith("/app/billing")) return "settings";
  const item = RAIL.find((entry) => entry.id !== "chats" && path.startsWith(entry.path));
  return item ? item.id : null;
}

export const SETTINGS_SECTIONS = [
  ["appearance", "Appearance"],
  ["account", "Account"],
  ["approvals", "Approvals"],
  ["spending", "Spending"],
  ["usage", "Usage"],
  ["notifications", "Notifications"],
  ["calendar", "Calendar"],
  ["privacy", "Privacy"],
  ["agents", "Agents"],
  ["connections", "Connections"],
  ["server", "Server"],
  ["danger", "Danger zone"],
].map(([id, label]) => ({ id, label }));

// The sections shown: "server" only on a self-hosted server whose settings the user may manage.
export function settingsSections({ manageServer = false } = {}) {
  return SETTINGS_SECTIONS.filter((section) => section.id !== "server" || manageServer);
}

// The host-backed parts of the privacy section, each under its AppInfo flag.
export function privacyParts(flags) {
  const parts = ["links", "report"];
  if (flags.node) parts.push("runner");
  if (flags.node) parts.push("full-access");
  if (flags.updates) parts.push("updates");
  return parts;
}
