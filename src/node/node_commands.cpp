// The local node: login and pairing.
#include "core/cmds_bodies.h"

namespace quvo::cmd {

// Until the subsystem lands these answer that the feature is not in this version yet.
Outcome local_login(Invocation& inv) { return not_available(inv); }
Outcome pair_start(Invocation& inv) { return not_available(inv); }
Outcome pair_cancel(Invocation& inv) { return not_available(inv); }
Outcome pair_status(Invocation& inv) { return not_available(inv); }

}  // namespace quvo::cmd
