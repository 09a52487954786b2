#include "computer/polkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/process.h"

namespace quvo {

namespace {

constexpr std::string_view kTarget = "quvo_desktop_lib::polkit";

// The running checks. A check stays listed until its pkcheck has ended and before it is reaped, so a
// listed process id is always still pkcheck's.
struct RunningCheck {
  uint64_t ticket;
  pid_t pid;  // -1 while pkcheck starts
  std::string owner;
  bool ended = false;  // ended by end_polkit_checks
};
std::mutex checks_mutex;
std::vector<RunningCheck> running_checks;
uint64_t next_ticket = 1;

uint64_t register_check(std::string owner) {
  std::lock_guard lock(checks_mutex);
  running_checks.push_back({next_ticket, -1, std::move(owner)});
  return next_ticket++;
}

// A check ended while pkcheck was starting is ended as soon as it runs.
void attach_pid(uint64_t ticket, pid_t pid) {
  std::lock_guard lock(checks_mutex);
  for (auto& check : running_checks) {
    if (check.ticket != ticket) continue;
    check.pid = pid;
    if (check.ended) ::kill(pid, SIGTERM);
  }
}

// Whether the check was ended by end_polkit_checks.
bool unregister_check(uint64_t ticket) {
  std::lock_guard lock(checks_mutex);
  const auto it = std::find_if(running_checks.begin(), running_checks.end(),
                               [&](const RunningCheck& c) { return c.ticket == ticket; });
  if (it == running_checks.end()) return false;
  const bool ended = it->ended;
  running_checks.erase(it);
  return ended;
}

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

NativeApproval polkit_check(std::string owner) {
  if (!find_pkcheck()) return NativeApproval::Unavailable;
  platform::Command command;
  command.program = "pkcheck";
  command.args = {"--action-id", "org.freedesktop.policykit.exec", "--process", std::to_string(::getpid()),
                  "--allow-user-interaction"};
  command.in = command.out = command.err = platform::Stdio::inherit();
  // This thread waits for pkcheck, so it lives as long as the check; when the host ends, so does the check.
  command.parent_death_signal = true;
  const uint64_t ticket = register_check(std::move(owner));
  auto child = platform::Child::spawn(command);
  if (!child) {
    unregister_check(ticket);
    platform::log_warn(kTarget,
                       "pkcheck did not start (" + platform::os_error_text(child.error()) + "); the action is refused");
    return NativeApproval::Broken;
  }
  attach_pid(ticket, child->pid());
  const auto ended = child->wait_ended();
  // Unregistered before the reap below, so that the process id is never signalled once it may be reused.
  const bool ended_by_us = unregister_check(ticket);
  const auto status = ended ? child->wait() : std::expected<platform::ExitStatus, int>(std::unexpected(ended.error()));
  if (ended_by_us) return NativeApproval::Refused;
  if (!status) {
    platform::log_warn(
        kTarget, "waiting for pkcheck failed (" + platform::os_error_text(status.error()) + "); the action is refused");
    return NativeApproval::Broken;
  }
  if (status->exited_with(0)) return NativeApproval::Approved;
  // pkcheck's 2: the check needed the user, and no authentication agent was there to ask.
  if (status->exited_with(2)) {
    platform::log_warn(kTarget, "no polkit authentication agent answered; the action is refused");
    return NativeApproval::NoAgent;
  }
  if (status->code && *status->code >= 1 && *status->code <= 3) return NativeApproval::Refused;
  // Letting the action through on a broken polkit would leave only a click in the sheet between the
  // node and this computer.
  platform::log_warn(kTarget, "polkit is not working (pkcheck " + status->text() + "); the action is refused");
  return NativeApproval::Broken;
}

void end_polkit_checks(const std::function<bool(std::string_view owner)>& gone) {
  std::lock_guard lock(checks_mutex);
  for (auto& check : running_checks) {
    if (check.ended || !gone(check.owner)) continue;
    check.ended = true;
    if (check.pid > 0) ::kill(check.pid, SIGTERM);
  }
}

std::expected<Json, std::string> native_approval_answer(NativeApproval outcome) {
  switch (outcome) {
    case NativeApproval::Approved: return Json("once");
    case NativeApproval::Unavailable: return Json("unavailable");
    case NativeApproval::Broken: return std::unexpected(std::string(kPolkitBrokenText));
    case NativeApproval::NoAgent: return std::unexpected(std::string(kPolkitNoAgentText));
    case NativeApproval::Refused: break;
  }
  return Json(nullptr);
}

}  // namespace quvo
