#pragma once
// The host's view of the node at one poller tick, the tray state derived from it, and two readers of
// the node's status that the tray, the poller and the computer page share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_types.h"
#include "node/home.h"
#include "node/supervisor.h"
#include "platform/base/json.h"

namespace quvo {

std::string_view tray_name(Tray t);  // "not_connected", "connected", "paused", "needs_approval"

// The eight keys in their fixed order: helper, paired, reachable, status, approvals, tray, revoked, link.
Json to_json(const Snapshot& s);

// Pending approvals first, then a stopped computer, then reachable and paired with its link to the
// service up; else not connected.
Tray tray_state(const Snapshot& s);

// The node's link record says it cannot reach the service: "backoff", "stopped", "revoked", or
// "connecting" again after an error. No record, or one of another form, is not down.
bool link_down(const Json& link);

// The status's "link" object, else link.json; none without a status answer.
std::optional<Json> node_link(const std::optional<Json>& status, const NodeHome& home);

}  // namespace quvo
