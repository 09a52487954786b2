/*
 * Declares one fixed table of the 21 operation names, held as string views over literals, so a
 * name can be checked against it without allocating.
 */
#pragma once
// The operations of the node's local API. The node serves exactly these and the host's client sends
// no other, so both programs read this one list.
#include <array>
#include <string_view>

namespace quvo::node {

// Being inline constexpr, every file that includes this header refers to the same single array,
// and it can be used in constant expressions. The size 21 is written by hand, so adding a name
// means raising it as well, since an initializer longer than the array does not compile. New names
// should follow the group.action form of the others.
inline constexpr std::array<std::string_view, 21> kOperations = {"ping",
                                                                 "status",
                                                                 "activity",
                                                                 "apps.set",
                                                                 "apps.untrust",
                                                                 "approval.set",
                                                                 "stop",
                                                                 "resume",
                                                                 "approvals.list",
                                                                 "approvals.resolve",
                                                                 "approver.challenge",
                                                                 "approver.enroll",
                                                                 "apps.installed",
                                                                 "runner.status",
                                                                 "runner.set",
                                                                 "browsers.set",
                                                                 "coder.keys",
                                                                 "coder.set_key",
                                                                 "coder.clear_key",
                                                                 "coder.check",
                                                                 "factory.bridge"};

}  // namespace quvo::node
