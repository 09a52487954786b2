#include "shell/emit.h"

#include <string>

#include "core/state.h"
#include "platform/base/runtime.h"
#include "platform/bridge/events.h"
#include "shell/chat_windows.h"

namespace quvo {
namespace {

// Every send goes through the one ordered queue to the main thread, also when raised there, so that
// events keep the order in which they were raised whatever thread raised them.
template <class Pick>
void post_event(platform::App& app, std::string_view event, Json payload, Pick pick) {
  platform::post_to_main([&app, event = std::string(event), payload = std::move(payload), pick] {
    for (platform::WebWindow* w : app.windows())
      if (pick(w->label())) platform::deliver_event(*w, event, payload);
  });
}

}  // namespace

void emit_to_window(platform::App& app, std::string_view label, std::string_view event, const Json& payload) {
  post_event(app, event, payload, [label = std::string(label)](const std::string& l) { return l == label; });
}

void emit_to_main(platform::App& app, std::string_view event, const Json& payload) {
  if (auto state = app.try_state<AppState>()) {
    std::lock_guard lock(state->held_events.mutex);
    if (!state->main_ready) {
      state->held_events.value.push_back({std::string(event), payload});
      return;
    }
  }
  emit_to_window(app, "main", event, payload);
}

void emit_to_app_windows(platform::App& app, std::string_view event, const Json& payload) {
  post_event(app, event, payload, [](const std::string& l) { return is_app_window(l); });
}

void broadcast_chat_windows(platform::App& app) {
  std::vector<OpenChat> chats = lock_window_registry()->open_chats();
  post_event(app, "chat-windows", to_json(chats), [](const std::string&) { return true; });
}

}  // namespace quvo
