// Tells the benchmark harness, listening on loopback, that the page's first script runs.
document.getElementById("root").textContent = "ready";
const report = (what) => fetch("http://127.0.0.1:47913/" + what, { mode: "no-cors", cache: "no-store" }).catch(() => {});
// The host's page then reports its first window_ready through the bridge (the minimal program has none).
report("ready").then(() => window.__quvoBridge?.invoke("window_ready", {}).then(() => report("window-ready")));
