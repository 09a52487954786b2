// What the node banner shows beside a pairing code (its QR picture and its link, where the person
// approves it from another device) and beside a link that is down (the node's last error).
import { h } from "../dom.js";
import { qrModules } from "../lib/qr.js";
import { cut } from "../lib/text.js";

const SVG = "http://www.w3.org/2000/svg";
const QUIET = 4;
const PICTURE_PX = 168;

// The page where the signed-in account approves `code`.
export function pairLink(webUrl, code) {
  return `${String(webUrl ?? "").replace(/\/+$/, "")}/app/devices?pair=${encodeURIComponent(code)}`;
}

// The QR picture of `text` as an SVG element, or null when it does not fit.
export function qrPicture(text, label) {
  const modules = qrModules(text);
  if (!modules) return null;
  const side = modules.length + 2 * QUIET;
  let d = "";
  modules.forEach((row, y) => row.forEach((dark, x) => {
    if (dark) d += `M${x + QUIET} ${y + QUIET}h1v1h-1z`;
  }));
  const svg = document.createElementNS(SVG, "svg");
  for (const [k, v] of Object.entries({ viewBox: `0 0 ${side} ${side}`, width: PICTURE_PX, height: PICTURE_PX, role: "img",
    "aria-label": label, "shape-rendering": "crispEdges", class: "qr" })) svg.setAttribute(k, String(v));
  const background = document.createElementNS(SVG, "rect");
  for (const [k, v] of Object.entries({ width: side, height: side, fill: "#fff" })) background.setAttribute(k, String(v));
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", d);
  path.setAttribute("fill", "#000");
  svg.append(background, path);
  return svg;
}

// The banner redraws often; the picture of a code is made once.
let made = { key: null, node: null };

// The QR picture and the link of a shown pairing code.
export function pairCodeDetails(code, webUrl) {
  const link = pairLink(webUrl, code);
  if (made.key !== link) made = { key: link, node: qrPicture(link, `QR code of the page that approves the code ${code}`) };
  return h("div", { class: "pair-details" },
    made.node && made.node.cloneNode(true),
    h("p", { class: "hint" }, "Scan it with your phone, or open ", h("a", { href: link, target: "_blank", rel: "noopener" }, link),
      " on a device where you are signed in."));
}

// The node's own account of a link that is down, for an offline need that comes from the link; null
// for any other need.
export function linkErrorText(need, computer) {
  const text = computer?.link?.last_error;
  if (need?.kind !== "offline" || need.why === "node-down" || typeof text !== "string" || !text.trim()) return null;
  return `Last error: ${cut(text.trim(), 300)}`;
}

export function linkErrorDetail(need, computer) {
  const text = linkErrorText(need, computer);
  return text && h("p", { class: "hint link-error" }, text);
}
