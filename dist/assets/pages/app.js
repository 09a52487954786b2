// A main or chat window: the page start (app_info, the adapter's subscriptions, window_ready, the
// tray feed, the online probe, the tokens item), then the application with its router.
import { h, replace, raise } from "../dom.js";
import { HostAdapter, webBase } from "../host/adapter.js";
import { hostCall } from "../host/calls.js";
import { createHttp } from "../host/http.js";
import { OnlineProbe } from "../host/probe.js";
import { FactoryBridge } from "../host/factory.js";
import { installLinkHandler } from "../host/links.js";
import { createBackend } from "../backend.js";
import { keyPrefix, SecretStore, TOKENS } from "../lib/secrets.js";
import { resolvePath } from "../lib/router.js";
import { TrayFeed, TRAY_PERIOD_MS } from "../lib/tray.js";
import { NodeBanner, POLL_MS } from "../lib/banner.js";
import { errorView, offlineView, notFoundText } from "../views/screens.js";
import { serverSwitch } from "../views/server.js";
import { createShell } from "../views/shell.js";
import { bannerView } from "../views/banner.js";
import { updateNotice, keyStoreNotice, showNotice } from "../views/notices.js";
import { signInView, authCallbackView } from "../views/signin.js";
import { chatView } from "../views/chat.js";
import { devicesView } from "../views/devices.js";
import { connectionsView } from "../views/connections.js";
import { settingsView } from "../views/settings.js";
import { AREA_TITLES, areaView, codeView, connectBrowserView, notFoundInApp } from "../views/areas.js";

const VIEWS = {
  chat: chatView, devices: devicesView, connections: connectionsView, settings: settingsView, code: codeView,
  "connect-browser": connectBrowserView, "not-found": () => notFoundInApp(),
};

const visible = () => document.visibilityState === "visible";

export async function startApp(root, bridge, route) {
  let info;
  try {
    info = await bridge.invoke("app_info", {});
  } catch (error) {
    replace(root, errorView(error));
    return;
  }
  const adapter = new HostAdapter({ bridge, info, label: route.label });
  await adapter.subscribe().catch(() => {});
  hostCall(bridge, "window_ready");

  const http = createHttp(bridge);
  const backend = createBackend({ http, info });
  const secrets = new SecretStore({ bridge, prefix: await keyPrefix(info.server), signal: raise });
  let signedIn = false;
  const tokensRead = secrets.tokens().then((tokens) => (signedIn = tokens !== null));

  // Pages tell each other of a sign-in or sign-out; each then reads the tokens item again.
  const sessions = new BroadcastChannel("quvo.session");
  sessions.onmessage = () => secrets.tokens().then((tokens) => {
    if ((tokens !== null) === signedIn) return;
    signedIn = tokens !== null;
    if (shell || document.documentElement.dataset.route?.startsWith("sign")) render();
  }, () => {});

  const app = {
    call: (command, args) => hostCall(bridge, command, args),
    bridge, info, flags: adapter.flags, route, adapter, http, backend, secrets, banner: null, factory: null,
    signedIn: () => signedIn,
    navigate, notify: (text, kind) => (shell ? showNotice(shell.notices, text, kind) : null),
    onLeave: (fn) => leaving.push(fn),
    async signIn(tokens) {
      await secrets.set(TOKENS, JSON.stringify(tokens));
      signedIn = true;
      sessions.postMessage("signed-in");
    },
    async signOut() {
      try {
        await secrets.delete(TOKENS);
        signedIn = false;
        sessions.postMessage("signed-out");
        navigate("/signin", { replace: true });
      } catch (error) {
        app.notify(String(error?.message ?? error), "error");
      }
    },
  };

  if (info.tray === true) {
    const feed = new TrayFeed({ bridge, signedIn: () => signedIn, events: backend.calendarEvents, locale: navigator.language });
    const run = () => tokensRead.finally(() => feed.run());
    run();
    setInterval(run, TRAY_PERIOD_MS);
    window.addEventListener("focus", run);
    window.addEventListener("quvo:calendar-changed", run);
  }

  let shell = null;
  let leaving = [];
  let offline = null;
  const probe = new OnlineProbe({
    check: backend.probe,
    onOffline: () => {
      if (!offline) {
        offline = offlineView({ onRetry: () => probe.wake(), server: info.server,
          serverSwitch: info.server && info.serverSwitch === true ? serverSwitch(app) : null });
        replace(root, offline);
      }
    },
    onOnline: () => tokensRead.then(online, (error) => replace(root, errorView(error, { retry: () => location.reload() }))),
  });
  for (const [target, event] of [[window, "focus"], [window, "online"], [document, "visibilitychange"]])
    target.addEventListener(event, () => visible() && probe.wake());
  probe.attempt();

  function navigate(path, { replace: replacing = false } = {}) {
    history[replacing ? "replaceState" : "pushState"](null, "", path);
    render();
  }

  function render() {
    for (const fn of leaving.splice(0)) fn();
    const place = resolvePath(location, signedIn);
    if (place.kind === "redirect") return navigate(place.to, { replace: true });
    document.documentElement.dataset.route = place.kind === "app" ? place.area : place.kind;
    if (place.kind !== "app") {
      shell = null;
      const screen = place.kind === "signin" || place.kind === "signup" ? signInView(app, { signUp: place.kind === "signup" })
        : place.kind === "auth-callback" ? authCallbackView(app) : notFoundText();
      return replace(root, screen);
    }
    if (!shell) mountShell();
    const title = AREA_TITLES[place.area] ?? "Quvo";
    const view = VIEWS[place.area] ?? (() => areaView(place.area));
    shell.show(place, (boundary) => view(app, boundary, place), title);
  }

  function mountShell() {
    shell = createShell(app);
    const banner = bannerView(app.banner);
    shell.overlays.append(updateNotice(app), banner.node, keyStoreNotice());
    app.banner.onChange = banner.render;
    banner.render();
    replace(root, shell.root);
  }

  function online() {
    offline = null;
    app.banner = new NodeBanner({ bridge, backend, flags: adapter.flags, deviceName: info.deviceName, quiet: route.secondary,
      signedIn: () => signedIn, visible, openExternal: (url) => bridge.invoke("open_external", { url }).catch(() => {}),
      upgradeUrl: `${webBase(info)}/app/billing?start=pro&interval=month` });
    installLinkHandler(document, bridge, info);
    // Links to the client's own routes move inside the page.
    document.addEventListener("click", (event) => {
      const anchor = event.target.closest?.("a[href^='/']");
      if (!anchor || event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
      event.preventDefault();
      navigate(anchor.getAttribute("href"));
    });
    window.addEventListener("popstate", render);
    render();
    adapter.takePaths(({ path, event }) => {
      navigate(path);
      if (event) raise(event);
    });
    bridge.listen("node-status", () => app.banner.onNodeStatus()).catch(() => {});
    bridge.listen("pairing", (status) => app.banner.onPairing(status)).catch(() => {});
    window.addEventListener("quvo:connect-computer", () => app.banner.wake());
    window.addEventListener("quvo:show-pair-code", () => {
      app.banner.wake();
      app.banner.act("show-code");
    });
    app.banner.start();
    setInterval(() => app.banner.poll(), POLL_MS);
    document.addEventListener("visibilitychange", () => visible() && app.banner.onVisible());
    if (adapter.flags.node) {
      app.factory = new FactoryBridge({ bridge, http, origin: location.origin });
      if (signedIn) app.factory.start();
    }
    requestAnimationFrame(() => {
      document.documentElement.dataset.frame = "app";
      hostCall(bridge, "window_ready");
    });
  }
}
