/*
 * Turns a Snapshot into the JSON object sent to the client, giving its enum fields their
 * snake-case names.
 */
#include "snapshot.h"

namespace quvo {

std::string_view tray_name(Tray t) {
  // Indexed by the enum's value, so the order must match Tray's declaration.
  static constexpr std::string_view names[] = {"not_connected", "connected", "paused", "needs_approval"};
  return names[static_cast<int>(t)];
}

Json to_json(const Snapshot& s) {
  Json j = Json::object();
  j["helper"] = sup_state_name(s.helper);
  j["paired"] = s.paired;
  j["reachable"] = s.reachable;
  j["status"] = s.status;
  j["approvals"] = s.approvals;
  j["tray"] = tray_name(s.tray);
  j["revoked"] = s.revoked;
  j["link"] = s.link;
  return j;
}

}  // namespace quvo
