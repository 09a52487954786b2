// Links of the schemes "morlu" and "quvo": what each one opens in the application.
import { firstChars, isBlank } from "./text.js";

export const LONGEST_LINK = 8192;
const ID = /^[A-Za-z0-9_-]{1,128}$/;
const AUTH_PATH = /^\/?callback\/?$/;

export const ROUTE_WORDS = {
  open: "/app",
  chat: "/app",
  connections: "/app/connections",
  devices: "/app/devices",
  computer: "/app/devices",
  payments: "/app/payments",
  billing: "/app/billing",
  settings: "/app/settings",
  memory: "/app/settings",
  activity: "/app/activity",
  calendar: "/app/calendar",
  today: "/app/tasks",
  tasks: "/app/tasks",
  agents: "/app/agents",
  automations: "/app/automations",
};

function trimSlashes(text) {
  return text.replace(/^\/+/, "").replace(/\/+$/, "");
}

// What a link does: { navigate: path, event?: page event } or { auth: link }; null when ignored.
export function readDeepLink(text) {
  if (typeof text !== "string" || text.length > LONGEST_LINK) return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "morlu:" && url.protocol !== "quvo:") return null;
  const path = url.pathname;
  const word = (url.host || path.replace(/^\/+/, "").split("/")[0]).toLowerCase();
  const query = url.searchParams;

  if (word === "auth") {
    if (!url.host || (path !== "" && !AUTH_PATH.test(path))) return null;
    return query.has("exchange") || query.has("error") ? { auth: text } : null;
  }
  if (word === "connect-computer") return { navigate: "/app/connections", event: "quvo:connect-computer" };
  if (word === "w" || word === "workspace") {
    let id = path;
    if (!url.host && path.startsWith("/")) id = path.replace(/^\/+/, "").replace(/^[^/]*/, "");
    id = trimSlashes(id);
    return { navigate: ID.test(id) ? `/app/w/${id}` : "/app" };
  }
  if (!Object.hasOwn(ROUTE_WORDS, word)) return null;
  if (word === "connections") {
    const auto = query.get("auto");
    if (auto === "claude_code" || auto === "codex") return { navigate: `/app/connections?auto=${auto}` };
  }
  if (ROUTE_WORDS[word] !== "/app") return { navigate: ROUTE_WORDS[word] };
  const target = new URLSearchParams();
  const q = query.get("q");
  if (!isBlank(q)) target.set("q", firstChars(q, 4000));
  const session = query.get("session");
  if (session !== null && ID.test(session)) target.set("s", session);
  const rest = target.toString();
  return { navigate: rest ? `/app?${rest}` : "/app" };
}
