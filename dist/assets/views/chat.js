// The chat view at "/app": a new chat or the chat named by "s". It tells the host which chat this
// window shows, takes files to attach and saves them back, answers its helpers' requests (sensitive
// allows confirmed on this device first), shares its link, and sends a question from Quick Ask at once.
import { h, replace } from "../dom.js";
import { ACCEPT_ANY, ACCEPT_IMAGES, LARGEST_PICK, fileName, pickFiles, saveFile, tooLargeToPick } from "../lib/files.js";
import { errorText, isBlank } from "../lib/text.js";
import { confirmAllow } from "../lib/sensitive.js";
import { webBase } from "../host/adapter.js";

// Shares through the page's share sheet when it has one, else copies the text and link.
async function share(app, text, url) {
  try {
    if (navigator.share) await navigator.share({ text, url });
    else {
      await app.call("copy_text", { text: `${text}\n${url}` });
      app.notify("The link to this chat is copied.");
    }
  } catch (error) {
    if (error?.name !== "AbortError") app.notify(errorText(error), "error");
  }
}

// Said before anything is written: the service takes no messages from the desktop app yet.
export const CHATS_NOT_OFFERED = "Chats are not offered from the desktop app yet: messages can’t be sent from here, and what you write stays here as a draft.";

async function save(app, file) {
  try {
    const path = await saveFile(app.bridge, file.name, file.bytes);
    if (path) app.notify(`Saved as “${fileName(path)}”.`);
  } catch (error) {
    app.notify(errorText(error), "error");
  }
}

// One request of a helper in this chat: allow once, always, or deny.
function helperRequest(app, chatId, request) {
  const line = h("p", { class: "note", role: "status" });
  const answer = (choice) => async () => {
    line.textContent = "";
    let allow;
    try {
      allow = choice === "deny" ? "deny" : await confirmAllow(app.bridge, request, choice, app.flags.nativeApproval);
    } catch (error) {
      return (line.textContent = `${errorText(error)} Nothing was sent.`);
    }
    if (!allow) return (line.textContent = "Not confirmed on this device, so nothing was sent.");
    try {
      await app.backend.answerHelperRequest({ chatId, id: request.id, allow });
      item.remove();
    } catch (error) {
      line.textContent = errorText(error);
    }
  };
  const item = h("li", { class: "helper-request" },
    h("p", {}, String(request.description ?? request.command ?? "A helper asks to go on.")),
    h("div", { class: "actions" },
      h("button", { type: "button", onclick: answer("deny") }, "Deny"),
      h("button", { type: "button", onclick: answer("always") }, "Always allow"),
      h("button", { type: "button", class: "primary", onclick: answer("once") }, "Allow")),
    line);
  return item;
}

export function chatView(app, boundary) {
  const query = new URLSearchParams(location.search);
  const chatId = query.get("s") || null;
  const helper = chatId ? query.get("helper") || null : null;
  const workspace = chatId ? null : query.get("ws");
  const attachments = [];
  const log = h("ol", { class: "messages", "aria-label": "Messages", "aria-live": "polite" });
  const chips = h("ul", { class: "attachments", "aria-label": "Attached files" });
  const input = h("textarea", { id: "composer-text", class: "composer-text", rows: 3, placeholder: "Ask Quvo anything…" });
  const status = h("p", { class: "note", role: "status" });
  const requests = h("ul", { class: "helper-requests", "aria-label": "Requests of helpers" });

  function renderChips() {
    replace(chips, attachments.map((file, i) => h("li", { class: "chip" }, `${file.name} `,
      h("button", { type: "button", class: "icon-button", "aria-label": `Remove ${file.name}`,
        onclick: () => { attachments.splice(i, 1); renderChips(); } }, "×"))));
  }

  async function attach(accept) {
    status.textContent = "";
    try {
      attachments.push(...(await pickFiles(app.bridge, accept)));
      renderChips();
    } catch (error) {
      app.notify(errorText(error), "error");
    }
  }

  async function send(text) {
    if (isBlank(text) && attachments.length === 0) return;
    const files = attachments.splice(0);
    renderChips();
    const item = h("li", { class: "message mine" }, h("p", {}, text), files.length > 0 && h("ul", { class: "attachments" },
      files.map((file) => h("li", { class: "chip" }, `${file.name} `,
        h("button", { type: "button", class: "link-button", onclick: () => save(app, file) }, "Save…")))));
    const state = h("p", { class: "message-state", role: "status" }, "Sending…");
    item.append(state);
    log.append(item);
    try {
      await app.backend.sendMessage({ chatId, helper, workspace, text, files });
      state.textContent = "Sent";
    } catch (error) {
      item.classList.add("not-sent");
      state.textContent = `Not sent: ${errorText(error)}`;
      // Nothing is lost: the text and files go back to an empty composer, ready to send again.
      if (input.value === "" && attachments.length === 0) {
        input.value = text;
        attachments.push(...files);
        renderChips();
      }
    }
  }

  const form = h("form", { class: "composer", onsubmit: (event) => {
    event.preventDefault();
    const text = input.value;
    input.value = "";
    send(text);
  } },
  h("label", { for: "composer-text", class: "visually-hidden" }, "Message"),
  input, chips,
  h("div", { class: "composer-actions" },
    h("button", { type: "button", onclick: () => attach(ACCEPT_IMAGES) }, "Add image…"),
    h("button", { type: "button", onclick: () => attach(ACCEPT_ANY) }, "Add file…"),
    h("button", { type: "submit", class: "primary" }, "Send")));
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      form.requestSubmit();
    }
  });

  // Dropped files are attached; folders are skipped.
  const view = h("section", { class: "chat", "data-chat-id": chatId ?? "" },
    h("p", { class: "chat-notice", role: "note" }, CHATS_NOT_OFFERED, " ",
      h("a", { href: `${webBase(app.info)}/app${chatId ? `?s=${encodeURIComponent(chatId)}` : ""}` }, "Chat in your browser")),
    chatId && h("div", { class: "chat-head" },
      h("h2", { class: "chat-title" }, "Chat"),
      h("div", { class: "actions" },
        h("button", { type: "button", onclick: () => share(app, view.querySelector(".chat-title").textContent,
          `${webBase(app.info)}/app?s=${encodeURIComponent(chatId)}`) }, "Share"),
        h("button", { type: "button", onclick: () => app.call("open_chat_window", { chatId, helper: null }) },
          "Open in new window"))),
    h("div", { class: "conversation" }, log, requests),
    status, form);
  view.addEventListener("dragover", (event) => event.preventDefault());
  view.addEventListener("drop", async (event) => {
    event.preventDefault();
    const files = [...(event.dataTransfer?.items ?? [])]
      .filter((item) => item.kind === "file" && !item.webkitGetAsEntry?.()?.isDirectory)
      .map((item) => item.getAsFile()).filter(Boolean);
    // The same limit as a pick: one file over it attaches none of them.
    const large = files.find((file) => file.size > LARGEST_PICK);
    if (large) return app.notify(tooLargeToPick(large.name), "error");
    for (const file of files)
      attachments.push({ name: file.name, mime: file.type, size: file.size, bytes: new Uint8Array(await file.arrayBuffer()) });
    renderChips();
  });

  // What the person wrote and did not send stays with its chat while the page lives, so a Quick Ask
  // hand-off or a link that opens this view again never takes it away.
  const draftKey = JSON.stringify([chatId, helper]);
  const draft = app.drafts.get(draftKey) ?? "";
  const keepDraft = () => (input.value ? app.drafts.set(draftKey, input.value) : app.drafts.delete(draftKey));
  input.value = draft;
  input.addEventListener("input", keepDraft);
  app.onLeave(keepDraft);

  const q = query.get("q");
  if (!isBlank(q)) {
    // A question from Quick Ask is sent at once and stands in the conversation; the draft stays.
    if (app.adapter.handOff.takeAutoSend(query)) send(q);
    else if (isBlank(draft)) input.value = q;
    else if (!draft.includes(q)) {
      input.value = `${draft}\n\n${q}`;
      status.textContent = "Your unsent draft is kept; the text you opened follows it.";
    }
  }

  boundary.guard((async () => {
    const title = chatId ? await app.backend.chatTitle(chatId) : null;
    if (title) view.querySelector(".chat-title").textContent = title;
    if (chatId) {
      const asked = await app.backend.helperRequests(chatId);
      replace(requests, asked.map((request) => helperRequest(app, chatId, request)));
      for (const request of asked) app.raiseNotice("helper-ok", { chatId, runId: request.runId, memberId: request.memberId });
    }
    const label = await app.call("window_set_chat", { chatId, helper, title: title ?? null });
    // Another window shows this chat already: this one starts a new chat.
    if (typeof label === "string") app.navigate("/app", { replace: true });
  })());
  queueMicrotask(() => input.focus());
  return view;
}
