// Secrets and file exchange, with the guards of picked files, save targets and native approval.
#include "cmds_bodies.h"

namespace quvo::cmd {

// Until the subsystem lands these answer that the feature is not in this version yet.
Outcome secret_get(Invocation& inv) { return not_available(inv); }
Outcome secret_set(Invocation& inv) { return not_available(inv); }
Outcome secret_delete(Invocation& inv) { return not_available(inv); }
Outcome pick_files(Invocation& inv) { return not_available(inv); }
Outcome read_picked(Invocation& inv) { return not_available(inv); }
Outcome save_file_target(Invocation& inv) { return not_available(inv); }
Outcome save_file(Invocation& inv) { return not_available(inv); }
Outcome native_approve(Invocation& inv) { return not_available(inv); }

}  // namespace quvo::cmd
