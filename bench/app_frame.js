// Added to a copy of the real web client by the start-up benchmark: tells the harness, listening on
// loopback, when the page has shown its first application frame.
const report = () => fetch("http://127.0.0.1:47913/app-frame", { mode: "no-cors", cache: "no-store" }).catch(() => {});
const root = document.documentElement;
if (root.dataset.frame === "app") report();
else {
  const watch = new MutationObserver(() => {
    if (root.dataset.frame !== "app") return;
    watch.disconnect();
    report();
  });
  watch.observe(root, { attributes: true, attributeFilter: ["data-frame"] });
}
