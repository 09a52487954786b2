#pragma once
// Events from the host to a page: a call of the page bridge's deliver function, with the event name
// and the JSON payload passed as arguments, never pasted into script text.
#include <string_view>

#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo::platform {

// The page-side function that receives events: deliver(name, payload).
inline constexpr std::string_view kDeliverFunction = "__quvoBridge.deliver";

// Sends one event to the page of `window`. Main thread only; failures are ignored.
void deliver_event(WebWindow& window, std::string_view event, const Json& payload);

}  // namespace quvo::platform
