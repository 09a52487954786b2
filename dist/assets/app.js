// The first web client: tells which window it is, asks the host about itself once the command
// channel exists, and shows the node's state as the host reports it.
const root = document.getElementById("root");

function view() {
  const params = new URLSearchParams(location.search);
  const fragment = location.hash.replace(/^#\/?/, "");
  if (fragment === "quickask" || fragment === "approval") return fragment;
  return /^win-\d{1,6}$/.test(params.get("win") ?? "") ? params.get("win") : "main";
}

function render(status) {
  root.innerHTML = "";
  const card = document.createElement("main");
  card.className = "card";
  const mark = document.createElement("img");
  mark.className = "mark";
  mark.src = "/icon.svg";
  mark.alt = "";
  const title = document.createElement("h1");
  title.textContent = "Quvo AI";
  const line = document.createElement("p");
  line.textContent = "Your assistant on this computer.";
  const state = document.createElement("p");
  state.className = "status";
  state.append("Helper: ");
  const value = document.createElement("b");
  value.textContent = status;
  state.append(value);
  card.append(mark, title, line, state);
  root.append(card);
}

document.documentElement.dataset.view = view();
render("starting…");

const bridge = window.__quvoBridge;
if (bridge && typeof bridge.listen === "function") {
  bridge.listen("node-status", (snapshot) => render(snapshot?.helper ?? "unknown"));
  bridge.invoke("window_ready", {}).catch(() => {});
}

document.documentElement.dataset.booted = "1";
