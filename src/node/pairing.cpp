#include "node/pairing.h"

#include "core/state.h"

namespace quvo {

// Placeholder until pairing lands: there is never a login child to stop.
void stop_login_helper(AppState&) {}

}  // namespace quvo
