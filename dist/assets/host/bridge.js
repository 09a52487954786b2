// The page's way to the host: named calls with one JSON object of arguments, the raw-body call of
// save_file, and event subscriptions whose handlers receive only the payload.

// Wraps the host's script bridge (window.__quvoBridge, or a fake in tests).
export function createBridge(raw) {
  return Object.freeze({
    invoke: (command, args = {}) => raw.invoke(command, args),
    invokeRaw: (command, bytes, headers) => raw.invoke(command, bytes, headers),
    // Resolves, once the host knows of the subscription, to a function that ends it.
    listen: (event, handler) => raw.listen(event, handler),
  });
}

// The bridge of this page; the client always runs inside the host, so there is no fallback.
export function pageBridge() {
  const raw = globalThis.window?.__quvoBridge;
  if (!raw || typeof raw.invoke !== "function") throw new Error("This page must be opened by the Quvo AI app.");
  return createBridge(raw);
}
