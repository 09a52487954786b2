#pragma once
// Native confirmation through polkit: the system program pkcheck asks the desktop's authentication agent
// to confirm the user before the host lets something through.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace quvo {

// Broken: pkcheck is installed but polkit cannot ask (no system bus, polkitd gone, pkcheck crashed or
// would not start). NoAgent: polkit runs, but no authentication agent of the desktop session could
// show its dialog. Both refuse like Refused, but the user is told why and what would help.
enum class NativeApproval { Approved, Refused, Unavailable, Broken, NoAgent };

inline constexpr std::string_view kPolkitBrokenText =
    "This computer could not confirm you: its authorisation service is not running.";
inline constexpr std::string_view kPolkitNoAgentText =
    "This computer could not confirm you: no authentication agent is running in your desktop session. GNOME and "
    "KDE Plasma bring their own; on other desktops install one, for example the package lxpolkit or mate-polkit, "
    "and sign in again.";

// True when some directory of PATH (an empty entry being the working directory) holds a regular file
// named "pkcheck", symbolic links followed.
bool find_pkcheck();

// Runs pkcheck for the action "org.freedesktop.policykit.exec" on this process and waits, without a
// time limit, for the user's answer. Unavailable only when no pkcheck is installed. `owner` names what
// the check confirms, so that end_polkit_checks can end it once that is gone; a check so ended answers
// Refused. pkcheck also ends with the host. Blocks: call it on the blocking pool.
NativeApproval polkit_check(std::string owner = {});

// Ends every running check whose owner `gone` picks.
void end_polkit_checks(const std::function<bool(std::string_view owner)>& gone);

// What the web client hears of an outcome: "once", null or "unavailable"; Broken and NoAgent are
// failures with their sentences, so that no client reads them as a confirmation.
std::expected<Json, std::string> native_approval_answer(NativeApproval outcome);

}  // namespace quvo
