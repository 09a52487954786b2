// Links clicked in main and chat windows: pages of the client stay in the page, every other web
// link opens in the user's browser.
import { hostCall, traceFailure } from "./calls.js";

const CLIENT_TOP = ["/", "/signin", "/signup", "/auth/callback"];

export function isClientRoute(pathname) {
  return CLIENT_TOP.includes(pathname) || pathname === "/app" || pathname.startsWith("/app/");
}

// What a click on `href` does: null leaves it to the page, { external } opens that address.
export function linkTarget(href, { pageOrigin, webUrl, download = false, newWindow = false }) {
  let url;
  try {
    url = new URL(href, pageOrigin + "/");
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.origin === pageOrigin) {
    if (download || (!newWindow && isClientRoute(url.pathname))) return null;
    return { external: String(webUrl).replace(/\/+$/, "") + url.pathname + url.search + url.hash };
  }
  return { external: url.href };
}

// Opens a link outside; the problem report's e-mail link falls back to the page's own navigation.
// Answers whether the host opened it.
export function openOutside(bridge, url, { fallback = false } = {}) {
  return hostCall(bridge, "open_external", { url }).then(() => true, (error) => {
    traceFailure("open_external", error);
    if (fallback) globalThis.location.href = url;
    return false;
  });
}

export function installLinkHandler(root, bridge, info) {
  root.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const anchor = event.target.closest?.("a[href]");
    if (!anchor) return;
    const target = linkTarget(anchor.getAttribute("href"), {
      pageOrigin: globalThis.location.origin, webUrl: info.webUrl, download: anchor.hasAttribute("download"),
      newWindow: anchor.target === "_blank",
    });
    if (!target) return;
    event.preventDefault();
    openOutside(bridge, target.external);
  });
}
