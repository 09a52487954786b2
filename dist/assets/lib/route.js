// Which window a page is, decided once from its address when it loads.
import { charCount } from "./text.js";

const CHAT_LABEL = /^win-\d{1,6}$/;
const LONGEST_QUERY_VALUE = 199;

// The fragment without its "#" and one "/" after it, when it names one of the two small windows.
export function fragmentView(hash) {
  let view = String(hash ?? "");
  if (view.startsWith("#")) view = view.slice(1);
  if (view.startsWith("/")) view = view.slice(1);
  return view === "quickask" || view === "approval" ? view : null;
}

// The window route of a page address (a URL or its text):
// { view: "quickask" | "approval" | "app", label, secondary, sidebar: true | false | null, startPath }.
export function windowRoute(address) {
  const url = new URL(address);
  const view = fragmentView(url.hash);
  if (view) return { view, label: view, secondary: false, sidebar: null, startPath: null };
  const query = url.searchParams;
  const win = query.get("win") ?? "";
  if (!CHAT_LABEL.test(win)) return { view: "app", label: "main", secondary: false, sidebar: null, startPath: null };
  const sb = query.get("sb");
  return {
    view: "app",
    label: win,
    secondary: true,
    sidebar: sb === "1" ? true : sb === "0" ? false : null,
    startPath: chatStartPath(query.get("chat") ?? "", query.get("helper") ?? ""),
  };
}

function chatStartPath(chat, helper) {
  const query = new URLSearchParams();
  const fits = (value) => value !== "" && charCount(value) <= LONGEST_QUERY_VALUE;
  if (fits(chat)) query.set("s", chat);
  if (chat !== "" && fits(helper)) query.set("helper", helper);
  const text = query.toString();
  return text ? `/app?${text}` : "/app";
}

// The sidebar's first state: a chat window follows its preference (hidden unless shown); the main
// window keeps its own in page storage.
export const MAIN_SIDEBAR_KEY = "morlu:chats:collapsed";

export function sidebarStartsOpen(route, storage) {
  if (route.secondary) return route.sidebar === true;
  try {
    return storage?.getItem(MAIN_SIDEBAR_KEY) !== "1";
  } catch {
    return true;
  }
}
