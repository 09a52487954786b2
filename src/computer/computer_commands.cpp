// Computer access, folders and approvals, and the native approval sheet.
#include "core/cmds_bodies.h"

namespace quvo::cmd {

// Until the subsystem lands these answer that the feature is not in this version yet.
Outcome computer_state(Invocation& inv) { return not_available(inv); }
Outcome computer_set_app(Invocation& inv) { return not_available(inv); }
Outcome computer_allow_all(Invocation& inv) { return not_available(inv); }
Outcome computer_set_folder(Invocation& inv) { return not_available(inv); }
Outcome computer_add_folder(Invocation& inv) { return not_available(inv); }
Outcome computer_remove_folder(Invocation& inv) { return not_available(inv); }
Outcome computer_set_approval(Invocation& inv) { return not_available(inv); }
Outcome computer_full_access_get(Invocation& inv) { return not_available(inv); }
Outcome computer_full_access_set(Invocation& inv) { return not_available(inv); }
Outcome computer_set_browser(Invocation& inv) { return not_available(inv); }
Outcome runner_status(Invocation& inv) { return not_available(inv); }
Outcome runner_set(Invocation& inv) { return not_available(inv); }
Outcome runner_set_preferred(Invocation& inv) { return not_available(inv); }
Outcome coding_keys(Invocation& inv) { return not_available(inv); }
Outcome coding_key_set(Invocation& inv) { return not_available(inv); }
Outcome coding_key_clear(Invocation& inv) { return not_available(inv); }
Outcome coding_key_check(Invocation& inv) { return not_available(inv); }
Outcome factory_bridge(Invocation& inv) { return not_available(inv); }
Outcome computer_stop(Invocation& inv) { return not_available(inv); }
Outcome computer_resume(Invocation& inv) { return not_available(inv); }

// What computer_state answers when its job fails: every flag false, texts empty, lists empty, the
// node's identities null.
Json default_computer_state() {
  return Json{{"reachable", false},      {"paired", false},          {"nodeId", nullptr},
              {"name", ""},              {"accessibility", false},   {"screenRecording", false},
              {"installed", false},      {"approval", false},        {"stopped", false},
              {"allowed", Json::array()}, {"apps", Json::array()},   {"folders", Json::array()},
              {"accessedToday", Json::array()}, {"browsers", Json::array()}, {"approver", ""},
              {"revoked", false},        {"autoConnect", false},     {"helper", nullptr},
              {"link", nullptr},         {"deviceId", nullptr}};
}

}  // namespace quvo::cmd
