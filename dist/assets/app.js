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

// The approval sheet: what the helper asks to do, and the user's answer.
function renderApproval(bridge, approval) {
  root.innerHTML = "";
  const card = document.createElement("main");
  card.className = "card approval";
  const title = document.createElement("h1");
  const summary = document.createElement("p");
  summary.className = "summary";
  const note = document.createElement("p");
  note.className = "note";
  note.setAttribute("role", "status");
  card.append(title, summary);
  if (approval && typeof approval === "object") {
    title.textContent = "Quvo wants to use this computer";
    summary.textContent = typeof approval.summary === "string" ? approval.summary : "";
    const actions = document.createElement("div");
    actions.className = "actions";
    const choices = [
      ["deny", "Deny", false, false],
      ["always", "Always allow", true, true],
      ["allow", "Allow once", true, false],
    ];
    for (const [decision, label, allow, always] of choices) {
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.decision = decision;
      button.textContent = label;
      button.addEventListener("click", async () => {
        for (const b of actions.querySelectorAll("button")) b.disabled = true;
        note.textContent = "";
        try {
          await bridge.invoke("approval_decide", { id: approval.id, allow, always });
        } catch (error) {
          // A refused confirmation leaves the request waiting for another answer.
          const text = String(error?.message ?? error);
          note.textContent = text === "cancelled" ? "Not confirmed." : text;
        }
        for (const b of actions.querySelectorAll("button")) b.disabled = false;
      });
      actions.append(button);
    }
    card.append(actions, note);
  } else {
    title.textContent = "Nothing to approve";
  }
  root.append(card);
  document.documentElement.dataset.approval = approval && typeof approval === "object" ? String(approval.id) : "";
}

document.documentElement.dataset.view = view();
const bridge = window.__quvoBridge;
if (view() === "approval") {
  renderApproval(bridge, null);
  if (bridge && typeof bridge.listen === "function") {
    bridge.listen("approval-current", (approval) => renderApproval(bridge, approval));
    bridge.invoke("approval_current", {}).then((approval) => renderApproval(bridge, approval), () => {});
  }
} else {
  render("starting…");
  if (bridge && typeof bridge.listen === "function") {
    bridge.listen("node-status", (snapshot) => render(snapshot?.helper ?? "unknown"));
    bridge.invoke("window_ready", {}).catch(() => {});
  }
}

document.documentElement.dataset.booted = "1";
