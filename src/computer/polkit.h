#pragma once
// Native confirmation through polkit: the system program pkcheck asks the desktop's authentication agent
// to confirm the user before the host lets something through.
#include "platform/json.h"

namespace quvo {

enum class NativeApproval { Approved, Refused, Unavailable };

// True when some directory of PATH (an empty entry being the working directory) holds a regular file
// named "pkcheck", symbolic links followed.
bool find_pkcheck();

// Runs pkcheck for the action "org.freedesktop.policykit.exec" on this process and waits, without a
// time limit, for the user's answer. Unavailable only when no pkcheck is installed: a pkcheck that is
// there but cannot start, exits outside 0-3 or is ended by a signal is broken polkit, and that refuses.
// Blocks: call it on the blocking pool.
NativeApproval polkit_check();

// What the web client hears of an outcome: "once", null or "unavailable".
Json native_approval_answer(NativeApproval outcome);

}  // namespace quvo
