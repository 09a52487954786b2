// Backend selection: the bodies of app_info, server_discover and server_choose.
#include "cmds_bodies.h"

namespace quvo::cmd {

// Until the subsystem lands these answer that the feature is not in this version yet.
Outcome app_info(Invocation& inv) { return not_available(inv); }
Outcome server_discover(Invocation& inv) { return not_available(inv); }
Outcome server_choose(Invocation& inv) { return not_available(inv); }

}  // namespace quvo::cmd
