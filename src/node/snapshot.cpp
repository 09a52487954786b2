/*
 * Turns a poller Snapshot into the JSON the pages receive and derives the tray state from it.
 * Helpers read the link state and the screen-viewing entry out of the node's status JSON.
 * tray_state relies on link_down, and node_link picks the link record that a snapshot keeps.
 */
#include "node/snapshot.h"

#include "node/home_files.h"
#include "platform/base/utf8.h"

namespace quvo {

namespace key = node_home::status_key;

std::string_view tray_name(Tray t) {
  static constexpr std::string_view names[] = {"not_connected", "connected", "paused", "needs_approval"};
  // Indexed by the enum's value, so this array's order must follow Tray's declaration order.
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

Tray tray_state(const Snapshot& s) {
  // The order sets the priority: one pending approval shows needs_approval even for a stopped
  // computer or an unpaired node.
  if (s.approvals > 0) return Tray::NeedsApproval;
  if (s.status.is_object()) {
    const auto computer = s.status.find(key::kComputer);
    if (computer != s.status.end() && computer->is_object()) {
      const auto stopped = computer->find(key::kStopped);
      if (stopped != computer->end() && stopped->is_boolean() && stopped->get<bool>()) return Tray::Paused;
    }
  }
  if (s.reachable && s.paired && !link_down(s.link)) return Tray::Connected;
  return Tray::NotConnected;
}

bool link_down(const Json& link) {
  if (!link.is_object()) return false;
  const auto state = link.find("state");
  if (state == link.end() || !state->is_string()) return false;
  const std::string& name = state->get_ref<const std::string&>();
  // backoff, stopped and revoked are down outright. connecting is down only with a non-empty
  // last_error, so a connect with no error yet, or with an empty string, counts as up.
  if (name == "backoff" || name == "stopped" || name == "revoked") return true;
  if (name != "connecting") return false;
  const auto error = link.find("last_error");
  return error != link.end() && error->is_string() && !error->get_ref<const std::string&>().empty();
}

std::optional<std::string> viewing_text(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto sv = status.find(key::kScreenViewing);
  if (sv == status.end() || !sv->is_object()) return std::nullopt;
  const auto active = sv->find(key::kActive);
  if (active == sv->end() || !active->is_boolean() || !active->get<bool>()) return std::nullopt;
  std::string_view viewer = "Quvo";
  const auto v = sv->find(key::kViewer);
  if (v != sv->end() && v->is_string()) viewer = v->get_ref<const std::string&>();
  // Trimmed, then cut by first_chars to 40. A name that is blank after trimming falls back to
  // Quvo, so "  " gives "Being viewed from Quvo".
  viewer = platform::first_chars(platform::trim_white_space(viewer), 40);
  if (viewer.empty()) viewer = "Quvo";
  return "Being viewed from " + std::string(viewer);
}

std::optional<Json> node_link(const std::optional<Json>& status, const NodeHome& home) {
  // No status answer means no link. A status that is not an object, or that has no link object,
  // falls back to read_link on the home.
  if (!status) return std::nullopt;
  if (status->is_object()) {
    const auto link = status->find(key::kLink);
    if (link != status->end() && link->is_object()) return *link;
  }
  return read_link(home);
}

}  // namespace quvo
