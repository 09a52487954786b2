// The page start: which window this is, then that window's page. A chat window first takes its
// start path as its address, so the chat view opens its chat.
import { windowRoute } from "./lib/route.js";
import { pageBridge } from "./host/bridge.js";
import { hostCall } from "./host/calls.js";
import { errorView, startView } from "./views/screens.js";

const route = windowRoute(location.href);
if (route.startPath) history.replaceState(null, "", route.startPath);
const root = document.getElementById("root");
document.documentElement.dataset.view = route.view === "app" ? (route.secondary ? "chat" : "main") : route.view;

let bridge = null;
try {
  bridge = pageBridge();
} catch (error) {
  root.replaceChildren(errorView(error));
}
if (bridge) {
  // Main and chat windows show the start screen until the service first answers or cannot be reached.
  if (route.view === "app") root.replaceChildren(startView());
  // Every page asks about the host at once, while its own modules load.
  const info = hostCall(bridge, "app_info");
  info.catch(() => {}); // each page shows this failure itself, once its module has loaded
  const start = route.view === "quickask" ? import("./pages/quickask.js").then((m) => m.startQuickAsk(root, bridge, info))
    : route.view === "approval" ? import("./pages/approval.js").then((m) => m.startApproval(root, bridge, info))
    : import("./pages/app.js").then((m) => m.startApp(root, bridge, route, info));
  start.catch((error) => root.replaceChildren(errorView(error)));
}
document.documentElement.dataset.booted = "1";
