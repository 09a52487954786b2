// Self-update: update_check and update_install.
#include "core/cmds_bodies.h"

namespace quvo::cmd {

// Until the subsystem lands these answer that the feature is not in this version yet.
Outcome update_check(Invocation& inv) { return not_available(inv); }
Outcome update_install(Invocation& inv) { return not_available(inv); }

}  // namespace quvo::cmd
