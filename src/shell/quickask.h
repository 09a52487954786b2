#pragma once
// Quick Ask ("quickask", a bar above other windows that sends a question to the main window) and the
// approval sheet ("approval"). Both are created once, on first use, and afterwards only shown and
// hidden; the host never closes them. Every routine may be called from any thread: the window work
// itself runs on the main thread, in the order the calls were made.
#include <string>

#include "platform/app/app.h"

namespace quvo {

// Hides Quick Ask when it is visible; else centres, shows and focuses it and sends it
// "quickask-shown" (creating it, focused, when it does not exist yet).
void toggle_quick_ask(platform::App& app);

// Hides Quick Ask if it exists.
void hide_quick_ask(platform::App& app);

// The body of the command quickask_hide.
void quickask_hide(platform::App& app);

// Hides Quick Ask, shows the main window and sends it "quick-ask" {"text"} (held until its page is
// ready). `text` is already trimmed, cut and not empty.
void submit_quick_ask(platform::App& app, const std::string& text);

// Shows and focuses the approval sheet, creating it when missing (the page is not reloaded).
void show_approval_window(platform::App& app);

// Hides the approval sheet if it exists.
void hide_approval_window(platform::App& app);

}  // namespace quvo
