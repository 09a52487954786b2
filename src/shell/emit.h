#pragma once
// Events from the host to the pages of its windows. Every routine may be called from any thread;
// the events themselves are delivered on the main thread in the order they were raised. A send to a
// window that does not exist, or whose page does not listen, is lost without a word.
#include <string_view>

#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo {

// Sends an event to "main" once its page has called window_ready; until then it is held in AppState
// (testing the ready flag and holding happen under the queue's lock).
void emit_to_main(platform::App& app, std::string_view event, const Json& payload);

// Sends an event to every app window ("main" and "win-N"), not to Quick Ask or the approval sheet.
void emit_to_app_windows(platform::App& app, std::string_view event, const Json& payload);

// Sends an event to the window with this label, if it exists.
void emit_to_window(platform::App& app, std::string_view label, std::string_view event, const Json& payload);

// Sends "chat-windows" with the current open-chat list to every window.
void broadcast_chat_windows(platform::App& app);

}  // namespace quvo
