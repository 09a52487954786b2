// Given to the real web client in the minimal WebKitGTK program, in place of the host's bridge: each
// call is answered at once with what a signed-out start on a reachable service gets, so the client
// reaches its first application frame with the host's cost taken out.
(() => {
  if (window.top !== window) return;
  const info = {
    version: "0.0.0", os: "linux", deviceName: "bench", server: null, serverSwitch: false, tray: false,
    nodeBundled: false, nativeApproval: false, updatesConfigured: false,
    apiUrl: "http://127.0.0.1:47913", edgeUrl: "http://127.0.0.1:47913", webUrl: "http://127.0.0.1:47913",
  };
  const answers = {
    app_info: () => info,
    "plugin:http|fetch": () => 1,
    "plugin:http|fetch_send": ({ rid }) => ({ status: 200, statusText: "OK", url: "", headers: [], rid }),
    "plugin:http|fetch_read_body": () => [],
  };
  const invoke = (command, args) => Promise.resolve(answers[command] ? answers[command](args ?? {}) : null);
  window.__quvoBridge = Object.freeze({ invoke, listen: () => Promise.resolve(() => {}), unlisten: () => Promise.resolve() });
})();
