#include "computer/polkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/process.h"

namespace quvo {

namespace {

constexpr std::string_view kTarget = "quvo_desktop_lib::polkit";

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool find_pkcheck() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (is_regular_file(dir.empty() ? std::string("pkcheck") : std::string(dir) + "/pkcheck")) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

NativeApproval polkit_check() {
  if (!find_pkcheck()) return NativeApproval::Unavailable;
  platform::Command command;
  command.program = "pkcheck";
  command.args = {"--action-id", "org.freedesktop.policykit.exec", "--process", std::to_string(::getpid()),
                  "--allow-user-interaction"};
  command.in = command.out = command.err = platform::Stdio::inherit();
  auto child = platform::Child::spawn(command);
  if (!child) {
    platform::log_warn(kTarget, "pkcheck did not start (" + platform::os_error_text(child.error()) +
                                    "); the action is refused");
    return NativeApproval::Refused;
  }
  const auto status = child->wait();
  if (!status) {
    platform::log_warn(kTarget, "waiting for pkcheck failed (" + platform::os_error_text(status.error()) +
                                    "); the action is refused");
    return NativeApproval::Refused;
  }
  if (status->exited_with(0)) return NativeApproval::Approved;
  if (status->code && *status->code >= 1 && *status->code <= 3) return NativeApproval::Refused;
  // Letting the action through on a broken polkit would leave only a click in the sheet between the
  // node and this computer.
  platform::log_warn(kTarget, "polkit is not working (pkcheck " + status->text() + "); the action is refused");
  return NativeApproval::Refused;
}

Json native_approval_answer(NativeApproval outcome) {
  switch (outcome) {
    case NativeApproval::Approved:
      return "once";
    case NativeApproval::Unavailable:
      return "unavailable";
    case NativeApproval::Refused:
      break;
  }
  return nullptr;
}

}  // namespace quvo
