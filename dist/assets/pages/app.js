// A main or chat window: the page start (app_info, the adapter's subscriptions, window_ready, the
// tray feed, the online probe, the tokens item), then the application with its router.
import { h, replace, raise } from "../dom.js";
import { HostAdapter, serviceBase, webBase } from "../host/adapter.js";
import { hostCall, traceFailure } from "../host/calls.js";
import { createHttp } from "../host/http.js";
import { OnlineProbe } from "../host/probe.js";
import { FactoryBridge } from "../host/factory.js";
import { installLinkHandler } from "../host/links.js";
import { createBackend } from "../backend.js";
import { keyPrefix, SecretStore, TOKENS } from "../lib/secrets.js";
import { AREA_TITLES, resolvePath } from "../lib/router.js";
import { TrayFeed, TRAY_PERIOD_MS } from "../lib/tray.js";
import { NodeBanner, POLL_MS } from "../lib/banner.js";
import { Notifier, notificationMode } from "../lib/notify.js";
import { errorView, offlineView, notFoundText } from "../views/screens.js";
import { createShell } from "../views/shell.js";
import { bannerView } from "../views/banner.js";
import { updateNotice, keyStoreNotice, showNotice } from "../views/notices.js";

// Each view's module loads when the view is first shown, so the first frame waits only for its own;
// the others follow once the page is idle.
const VIEWS = {
  chat: () => import("../views/chat.js").then((m) => m.chatView),
  devices: () => import("../views/devices.js").then((m) => m.devicesView),
  connections: () => import("../views/connections.js").then((m) => m.connectionsView),
  settings: () => import("../views/settings.js").then((m) => m.settingsView),
  code: () => import("../views/areas.js").then((m) => m.codeView),
  "connect-browser": () => import("../views/areas.js").then((m) => m.connectBrowserView),
  "not-found": () => import("../views/areas.js").then((m) => () => m.notFoundInApp()),
};
const areaView = (area) => import("../views/areas.js").then((m) => (app) => m.areaView(area, app));
const signInViews = () => import("../views/signin.js");
const serverSwitch = (app) => import("../views/server.js").then((m) => m.serverSwitch(app));

const visible = () => document.visibilityState === "visible";

export async function startApp(root, bridge, route, infoAnswer) {
  // The first route's view loads while the host and the service answer.
  const first = resolvePath(location, true);
  if (first.kind === "app") (VIEWS[first.area] ?? (() => areaView(first.area)))().catch((error) => traceFailure("loading a view", error));
  let info;
  try {
    info = await infoAnswer;
  } catch (error) {
    replace(root, errorView(error));
    return;
  }
  const adapter = new HostAdapter({ bridge, info, label: route.label });
  const subscribed = adapter.subscribe().catch((error) => traceFailure("the early subscriptions", error));
  // The backend client starts by reading the tokens item, while the subscriptions are made.
  // A request to the service that fails on the way makes the page ask whether the service is still
  // there; the factory bridge's own pings to this computer keep the unwatched transport.
  const transport = createHttp(bridge);
  let probe = null;
  const http = (url, options = {}) => transport(url, options).catch((error) => {
    if (!options.signal?.aborted && String(url).startsWith(serviceBase(info))) probe?.recheck();
    throw error;
  });
  const secrets = new SecretStore({ bridge, prefix: await keyPrefix(info.server), signal: raise });
  const backend = createBackend({ http, info,
    session: { tokens: () => secrets.tokens(), save: (tokens) => secrets.set(TOKENS, JSON.stringify(tokens)) } });
  let signedIn = false;
  const tokensRead = secrets.tokens().then((tokens) => (signedIn = tokens !== null));
  tokensRead.catch(() => {}); // its failure is shown as the start failure once the service answers
  await subscribed;
  hostCall(bridge, "window_ready");

  // Pages tell each other of a sign-in or sign-out; each then reads the tokens item again.
  const sessions = new BroadcastChannel("quvo.session");
  sessions.onmessage = () => secrets.tokens().then((tokens) => {
    if ((tokens !== null) === signedIn) return;
    setSignedIn(tokens !== null);
    if (shell || document.documentElement.dataset.route?.startsWith("sign")) render();
  }, (error) => traceFailure("reading the sign-in after another page's change", error));

  const app = {
    call: (command, args) => hostCall(bridge, command, args),
    bridge, info, flags: adapter.flags, route, adapter, http, backend, secrets, banner: null, factory: null,
    signedIn: () => signedIn,
    notifier: new Notifier({ bridge }),
    // A desktop notification, as this page's mode, visibility, focus and shown chat allow.
    raiseNotice: (kind, ids) => app.notifier.raise(kind, ids, { mode: notificationMode(adapter.flags, localStorage),
      visible: visible(), focused: document.hasFocus(), shownChat: new URLSearchParams(location.search).get("s") }),
    // Unsent texts of the chat view, by chat, for the page's life.
    drafts: new Map(),
    navigate, notify: (text, kind) => (shell ? showNotice(shell.notices, text, kind) : null),
    onLeave: (fn) => leaving.push(fn),
    async signIn(tokens) {
      await secrets.set(TOKENS, JSON.stringify(tokens));
      setSignedIn(true);
      sessions.postMessage("signed-in");
    },
    async signOut() {
      try {
        await backend.signOut();
        await secrets.delete(TOKENS);
        setSignedIn(false);
        sessions.postMessage("signed-out");
        navigate("/signin", { replace: true });
      } catch (error) {
        app.notify(String(error?.message ?? error), "error");
      }
    },
  };

  // The factory bridge runs only while signed in.
  function setSignedIn(value) {
    signedIn = value;
    if (value) app.factory?.start();
    else app.factory?.stop();
  }

  if (info.tray === true) {
    const feed = new TrayFeed({ bridge, signedIn: () => signedIn, events: backend.calendarEvents, locale: navigator.language });
    const run = () => tokensRead.then(() => feed.run(), () => feed.run());
    run();
    setInterval(run, TRAY_PERIOD_MS);
    window.addEventListener("focus", run);
    window.addEventListener("quvo:calendar-changed", run);
  }

  let shell = null;
  let leaving = [];
  let offline = null;
  // Before the service first answers the offline screen is the whole window; afterwards it stands
  // over the application, which stays as it was (a draft, the page shown) until the service is back.
  probe = new OnlineProbe({
    check: backend.probe,
    onOffline: () => {
      if (offline) return;
      offline = offlineView({ onRetry: () => probe.wake(), server: info.server, service: serviceBase(info) });
      if (probe.answered) {
        offline = h("div", { class: "offline-layer" }, offline);
        root.firstElementChild?.setAttribute("inert", "");
        root.append(offline);
      } else replace(root, offline);
      if (info.server && info.serverSwitch === true) serverSwitch(app).then((form) => offline?.querySelector(".offline-screen")?.append(form),
        (error) => traceFailure("the server switch of the offline screen", error));
    },
    onOnline: (again) => {
      if (!again) return tokensRead.then(online, (error) => replace(root, errorView(error, { retry: () => location.reload() })));
      offline?.remove();
      offline = null;
      root.firstElementChild?.removeAttribute("inert");
      app.banner?.onVisible().catch((error) => traceFailure("the banner after the service came back", error));
    },
  });
  for (const [target, event] of [[window, "focus"], [window, "online"], [document, "visibilitychange"]])
    target.addEventListener(event, () => visible() && probe.wake());
  probe.attempt();

  function navigate(path, { replace: replacing = false } = {}) {
    history[replacing ? "replaceState" : "pushState"](null, "", path);
    return render();
  }

  // Every navigation renders here, from listeners that wait for nobody: a view that cannot load
  // crashes its route (or, before the layout exists, the window) instead of failing unheard.
  function render() {
    return showPlace().catch((error) => {
      if (shell) shell.boundary.crash(error);
      else replace(root, errorView(error, { retry: () => location.reload() }));
    });
  }

  let shown = 0;
  async function showPlace() {
    const ticket = ++shown;
    for (const fn of leaving.splice(0)) fn();
    const place = resolvePath(location, signedIn);
    if (place.kind === "redirect") return navigate(place.to, { replace: true });
    if (place.kind !== "app") {
      const screens = place.kind === "not-found" ? null : await signInViews();
      if (ticket !== shown) return;
      shell?.dispose();
      shell = null;
      document.documentElement.dataset.route = place.kind;
      const screen = !screens ? notFoundText()
        : place.kind === "auth-callback" ? screens.authCallbackView(app) : screens.signInView(app, { signUp: place.kind === "signup" });
      return replace(root, screen);
    }
    const view = await (VIEWS[place.area] ?? (() => areaView(place.area)))();
    if (ticket !== shown) return;
    if (!shell) mountShell();
    document.documentElement.dataset.route = place.area;
    shell.show(place, (boundary) => view(app, boundary, place), AREA_TITLES[place.area] ?? "Quvo");
  }

  function mountShell() {
    shell = createShell(app);
    const banner = bannerView(app.banner, { webUrl: webBase(info) });
    const notices = [updateNotice(app), keyStoreNotice()];
    shell.overlays.append(notices[0].node, banner.node, notices[1].node);
    const disposeLayout = shell.dispose;
    shell.dispose = () => {
      disposeLayout();
      notices.forEach((notice) => notice.stop());
      banner.stop();
    };
    app.banner.onChange = banner.render;
    banner.render();
    replace(root, shell.root);
  }

  async function online() {
    offline = null;
    app.banner = new NodeBanner({ onLinkDown: () => probe.recheck(), bridge, backend, flags: adapter.flags, deviceName: info.deviceName, quiet: route.secondary,
      signedIn: () => signedIn, visible, openExternal: (url) => hostCall(bridge, "open_external", { url }).catch((error) => traceFailure("open_external", error)),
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
    const first = render();
    adapter.takePaths(({ path, event }) => {
      navigate(path);
      if (event) raise(event);
    });
    // The banner's work runs from timers and events that wait for nobody; a failure is traced.
    const traced = (what) => (promise) => promise.catch((error) => traceFailure(what, error));
    bridge.listen("node-status", () => traced("the banner after node-status")(app.banner.onNodeStatus())).catch((error) => traceFailure("listening to node-status", error));
    bridge.listen("pairing", (status) => traced("the banner's pairing")(app.banner.onPairing(status))).catch((error) => traceFailure("listening to pairing", error));
    window.addEventListener("quvo:connect-computer", () => app.banner.wake());
    window.addEventListener("quvo:show-pair-code", () => {
      app.banner.wake();
      traced("showing a pairing code")(app.banner.act("show-code"));
    });
    traced("the banner's first look")(app.banner.start());
    setInterval(() => traced("the banner's poll")(app.banner.poll()), POLL_MS);
    document.addEventListener("visibilitychange", () => visible() && traced("the banner's poll")(app.banner.onVisible()));
    if (adapter.flags.node) {
      app.factory = new FactoryBridge({ bridge, http: transport, origin: location.origin });
      if (signedIn) app.factory.start();
    }
    first.then(() => requestAnimationFrame(() => {
      document.documentElement.dataset.frame = "app";
      hostCall(bridge, "window_ready");
      setTimeout(() => [...Object.values(VIEWS), signInViews].forEach((load) => load().catch((error) => traceFailure("loading a view", error))), 1000);
    }));
  }
}
