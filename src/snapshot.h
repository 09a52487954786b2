#pragma once
// The node status snapshot that the poller keeps and sends as "node-status".
#include <cstdint>
#include <string_view>

#include "platform/json.h"
#include "supervisor.h"

namespace quvo {

enum class Tray : uint8_t { NotConnected = 0, Connected = 1, Paused = 2, NeedsApproval = 3 };
std::string_view tray_name(Tray t);

struct Snapshot {
  SupState helper = SupState::Unpaired;
  bool paired = false;
  bool reachable = false;
  Json status = nullptr;
  uint64_t approvals = 0;
  Tray tray = Tray::NotConnected;
  bool revoked = false;
  Json link = nullptr;

  bool operator==(const Snapshot&) const = default;
};

Json to_json(const Snapshot& s);

}  // namespace quvo
