#include "node/pairing.h"

#include "core/state.h"

namespace quvo {

Json to_json(const PairingStatus& s) {
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  return Json{{"state", s.state}, {"code", opt(s.code)}, {"url", opt(s.url)}, {"reason", opt(s.reason)},
              {"message", opt(s.message)}, {"expiresIn", opt(s.expiresIn)}, {"shownAt", opt(s.shownAt)},
              {"approvedBy", opt(s.approvedBy)}};
}

// Placeholder until pairing lands: there is never a login child to stop.
void stop_login_helper(AppState&) {}

}  // namespace quvo
