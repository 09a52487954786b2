// The application layout: the rail with the chat list in a sidebar that collapses at 768 px and
// more and is an overlay below, the route's content in its own boundary, and the overlays above.
import { h, replace, empty } from "../dom.js";
import { RAIL, activeRailItem } from "../lib/router.js";
import { MAIN_SIDEBAR_KEY, sidebarStartsOpen } from "../lib/route.js";
import { Boundary } from "./boundary.js";
import { traceFailure } from "../host/calls.js";

const WIDE = "(min-width: 768px)";

export function createShell(app) {
  const wide = window.matchMedia(WIDE);
  let open = sidebarStartsOpen(app.route, localStorage);
  let overlayOpen = false;

  const toggle = h("button", { type: "button", class: "icon-button menu-button", "aria-controls": "sidebar",
    "aria-label": "Show or hide the sidebar", onclick: () => setOpen(!(wide.matches ? open : overlayOpen), true) },
  h("span", { class: "menu-icon", "aria-hidden": "true" }));
  const title = h("h1", { class: "page-title", id: "page-title" }, "Quvo");
  const railLinks = RAIL.map((item) => h("a", { href: item.path, class: `rail-item rail-${item.id}`, "data-rail": item.id }, item.label));
  const chatList = h("ul", { class: "chat-list", "aria-label": "Your chats" });
  const sidebar = h("aside", { id: "sidebar", class: "sidebar" },
    h("a", { href: "/app", class: "new-chat primary-link" }, "New chat"),
    h("nav", { class: "rail", "aria-label": "Quvo" }, railLinks),
    h("h2", { class: "sidebar-heading" }, "Chats"),
    chatList);
  const content = h("main", { id: "content", class: "content", tabindex: "-1", "aria-labelledby": "page-title" });
  const scrim = h("div", { class: "scrim", onclick: () => setOpen(false) });
  const overlays = h("div", { class: "overlays" });
  const notices = h("div", { class: "notices", "aria-live": "polite" });
  const root = h("div", { class: "app-shell" },
    h("header", { class: "topbar" }, toggle, title,
      app.route.secondary && h("span", { class: "window-kind" }, "Chat window")),
    overlays,
    h("div", { class: "layout" }, sidebar, scrim, content),
    notices);
  const boundary = new Boundary(app, content);

  function apply() {
    const shown = wide.matches ? open : overlayOpen;
    root.classList.toggle("sidebar-collapsed", wide.matches && !open);
    root.classList.toggle("sidebar-overlay", !wide.matches && overlayOpen);
    toggle.setAttribute("aria-expanded", String(shown));
    sidebar.inert = !shown;
  }

  function setOpen(value, byUser = false) {
    if (!wide.matches) {
      overlayOpen = value;
      if (value) railLinks[0].focus();
      return apply();
    }
    open = value;
    if (byUser) {
      if (app.route.secondary) app.call("window_set_sidebar", { open });
      else {
        try {
          localStorage.setItem(MAIN_SIDEBAR_KEY, open ? "0" : "1");
        } catch {}
      }
    }
    apply();
  }

  const onWidth = () => {
    overlayOpen = false;
    apply();
  };
  wide.addEventListener("change", onWidth);
  root.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !wide.matches && overlayOpen) {
      setOpen(false);
      toggle.focus();
    }
  });
  apply();

  let chats = [];
  async function loadChats() {
    await app.adapter.chatWindows(() => renderChats());
    chats = await app.backend.chats();
    renderChats();
  }

  function renderChats() {
    if (!chats.length) return replace(chatList, h("li", {}, empty("Earlier chats are not listed in the desktop app yet.")));
    replace(chatList, chats.map((chat) => {
      const elsewhere = app.adapter.openElsewhere(chat.id);
      return h("li", {}, h("a", { href: `/app?s=${encodeURIComponent(chat.id)}`, "data-chat": chat.id,
        class: elsewhere ? "open-elsewhere" : "" }, chat.title || "Untitled chat",
      elsewhere && h("span", { class: "badge" }, "open in another window")));
    }));
  }

  // Chats open in place, or in another window with Ctrl, Meta or Alt, or where they are open already.
  chatList.addEventListener("click", (event) => {
    const link = event.target.closest("a[data-chat]");
    if (!link || event.button !== 0) return;
    const chatId = link.dataset.chat;
    if (!(event.ctrlKey || event.metaKey || event.altKey) && !app.adapter.openElsewhere(chatId)) return;
    event.preventDefault();
    app.call("open_chat_window", { chatId, helper: null });
    if (new URLSearchParams(location.search).get("s") === chatId) app.navigate("/app");
  });
  loadChats().catch((error) => {
    traceFailure("the chat list", error);
    renderChats();
  });

  return {
    root,
    // Ends what the layout listens to outside itself, once it is replaced (a sign-out).
    dispose: () => wide.removeEventListener("change", onWidth),
    overlays,
    notices,
    boundary,
    // Marks the current rail item, titles the page and renders the route inside its boundary.
    show(route, render, heading) {
      const active = activeRailItem(location.pathname);
      for (const link of railLinks) {
        if (link.dataset.rail === active) link.setAttribute("aria-current", "page");
        else link.removeAttribute("aria-current");
      }
      title.textContent = heading;
      document.title = heading === "Quvo" ? "Quvo AI" : `${heading} – Quvo AI`;
      if (!wide.matches && overlayOpen) setOpen(false);
      boundary.show(render);
    },
  };
}
