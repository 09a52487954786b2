// Tells the benchmark harness, listening on loopback, that the page's first script runs.
document.getElementById("root").textContent = "ready";
fetch("http://127.0.0.1:47913/ready", { mode: "no-cors", cache: "no-store" }).catch(() => {});
