#include "node/pairing.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "backend/env.h"
#include "context/context.h"
#include "core/state.h"
#include "node/home.h"
#include "node/home_files.h"
#include "node/nodeproc.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/net/http.h"
#include "shell/autostart.h"
#include "shell/emit.h"

namespace quvo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quvo_desktop_lib::pairing";
constexpr auto kLinePoll = 100ms;
// A child that has ended while something else still holds its output open gets this long before
// the pairing stops reading.
constexpr auto kOutputGrace = 1s;
// A child whose output has ended gets this long to exit before its group is stopped.
constexpr auto kExitGrace = 2s;
constexpr auto kStopGrace = 3s;
constexpr auto kCancelTimeout = 5s;
// The cancel answer is discarded; this is more than any answer the backend gives to it.
constexpr size_t kCancelAnswerBytes = 16 * 1024;

// What one attempt (one login child) printed.
struct Attempt {
  bool no_json_support = false;
  bool code_shown = false;
  bool flooded = false;  // the child printed past the line limit
  bool hung = false;     // its output ended but it did not exit, so it was stopped
  std::optional<login_event::Error> last_error;
};

PairingStatus status_of(const PairingSession& session, std::string state) {
  PairingStatus s;
  s.state = std::move(state);
  s.generation = session.generation();
  return s;
}

std::optional<uint64_t> now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<std::shared_ptr<LineChannel>, std::string> spawn_login_helper(const AppState& state,
                                                                            PairingSession& session,
                                                                            const std::filesystem::path& program,
                                                                            bool json, bool force) {
  LoginCommandLine line{program,
                        state.node_home.dir,
                        state.server_config.api_url,
                        state.server_config.edge_url,
                        state.chosen_server ? std::optional(state.chosen_server->origin) : std::nullopt,
                        device_name(),
                        json,
                        force};
  auto spawned = spawn_login_child(login_command(line));
  if (!spawned) return std::unexpected(spawned.error());
  session.set_process(spawned->process);
  return spawned->lines;
}

void on_event(platform::App* app, AppState& state, const PairingSession& session, const LoginEvent& event,
              Attempt& attempt) {
  if (const auto* code = std::get_if<login_event::Code>(&event)) {
    if (attempt.code_shown) return;
    PairingStatus s = status_of(session, "code");
    s.code = code->code;
    s.url = code->url;
    s.expiresIn = code->expires_in;
    s.pairing_id = code->pairing_id;
    s.shownAt = now_millis();
    set_pairing_status(app, state, std::move(s));
    attempt.code_shown = true;
  } else if (const auto* approved = std::get_if<login_event::Approved>(&event)) {
    if (!attempt.code_shown) return;
    PairingStatus s = get_pairing_status(state);
    if (s.state != "code" || s.generation != session.generation()) return;
    s.state = "approved";
    s.approvedBy = approved->approved_by;
    set_pairing_status(app, state, std::move(s));
  } else if (const auto* error = std::get_if<login_event::Error>(&event)) {
    attempt.last_error = *error;
  } else if (std::holds_alternative<login_event::NoJsonSupport>(event)) {
    attempt.no_json_support = true;
  }
}

// Reads the attempt's lines until its output ends, or until the child has ended and its output has
// stayed open past the grace (a grandchild holding it).
Attempt read_attempt(platform::App* app, AppState& state, const PairingSession& session, LineChannel& lines,
                     LoginProcess& process) {
  Attempt attempt;
  std::optional<Clock::time_point> ended_at;
  for (;;) {
    auto next = lines.receive(kLinePoll);
    if (next.kind == LineChannel::Next::Kind::Line) {
      on_event(app, state, session, parse_login_event(next.line), attempt);
      continue;
    }
    if (next.kind == LineChannel::Next::Kind::Closed) return attempt;
    if (next.kind == LineChannel::Next::Kind::Flooded) {
      platform::log_warn(kTarget,
                         "the helper printed more than " + std::to_string(kMaxLoginLines) + " lines: stopping it");
      attempt.flooded = true;
      return attempt;
    }
    if (!process.has_ended()) continue;
    if (!ended_at) ended_at = Clock::now();
    else if (Clock::now() - *ended_at >= kOutputGrace) return attempt;
  }
}

// Ends what is left of the attempt's process group and collects the child's exit status. Bounded:
// a child that keeps running gets kExitGrace (none when it flooded), then SIGTERM and SIGKILL after
// kStopGrace.
std::expected<platform::ExitStatus, int> finish_child(LoginProcess& process, LineChannel& lines, Attempt& attempt) {
  if (attempt.flooded) {
    process.terminate_group(kStopGrace);
  } else if (!process.wait_ended(kExitGrace)) {
    attempt.hung = true;
    process.terminate_group(kStopGrace);
  } else {
    process.kill_group();
  }
  process.stop_readers();
  lines.close_receiver();
  return process.reap();
}

void success_steps(platform::App* app, AppState& state) {
  clear_revoked(state.node_home);
  mark_setup_done(state.node_home);
  state.supervisor.send(SupervisorCommand::Restart);
  // The marker records that start at login was switched on, so it is written only once that worked.
  if (!app || regular_file_exists(state.node_home.dir / node_home::kAutostartSetFile)) return;
  if (auto enabled = enable_autostart(*app); !enabled)
    platform::log_info(kTarget, "launch at login not enabled: " + enabled.error());
  else mark_autostart_set(state.node_home);
}

// The home holds a pairing that it did not hold when this pairing started: the child saved it.
bool holds_new_pairing(const AppState& state, const PairingSession& session) {
  return is_paired(state.node_home) &&
         read_text_file(state.node_home.dir / node_home::kPairedFile) != session.paired_before();
}

// What became of a child that ended without saying how the pairing went, in the user's words.
std::string ending_text(const Attempt& attempt, const platform::ExitStatus& exit) {
  if (attempt.flooded) return kHelperFloodedText;
  if (attempt.hung) return kHelperHungText;
  if (!exit.code) return kHelperCrashedText;
  return kHelperQuitText + std::to_string(*exit.code) + "). Try again.";
}

PairingStatus outcome(platform::App* app, AppState& state, const PairingSession& session, bool cancelled,
                      const std::expected<platform::ExitStatus, int>& exit, const Attempt& attempt) {
  // The home decides: a pairing the child saved stands even when it was stopped or ended badly right
  // after, as the service holds it approved too.
  if (holds_new_pairing(state, session) || (!cancelled && exit && exit->exited_with(0))) {
    success_steps(app, state);
    PairingStatus done = status_of(session, "done");
    const PairingStatus current = get_pairing_status(state);
    if (current.generation == session.generation()) done.approvedBy = current.approvedBy;
    return done;
  }
  if (cancelled || !exit) return status_of(session, "cancelled");
  // A child that had to be stopped for flooding printed nothing worth believing.
  PairingStatus failed = !attempt.flooded && attempt.last_error
                             ? pairing_error_message(attempt.last_error->code, attempt.last_error->message)
                         : !attempt.flooded && exit->exited_with(2)
                             ? pairing_error_message("expired", "")
                             : failed_status("failed", ending_text(attempt, *exit));
  failed.generation = session.generation();
  return failed;
}

void send_pair_cancel(const AppState& state, const std::string& pairing_id) {
  const std::string url = std::string(without_trailing_slashes(state.server_config.api_url)) + "/v1/nodes/pair/cancel";
  platform::spawn_blocking<int>([url, pairing_id] { return post_pair_cancel(url, pairing_id), 0; },
                                [](platform::JobOutcome<int>) {});
}

// The code this pairing shows, when it is still out.
std::optional<std::string> code_out(const AppState& state, const PairingSession& session) {
  const PairingStatus shown = get_pairing_status(state);
  if (shown.generation != session.generation() || (shown.state != "starting" && shown.state != "code")) return {};
  return shown.pairing_id;
}

void release_session(AppState& state, const std::shared_ptr<PairingSession>& session) {
  std::lock_guard lock(state.pairing_session.mutex);
  if (state.pairing_session.value == session) state.pairing_session.value.reset();
}

void run_pairing_session(platform::App* app, std::shared_ptr<AppState> state, std::shared_ptr<PairingSession> session,
                         std::filesystem::path program, std::shared_ptr<LineChannel> lines) {
  bool first_attempt = true;
  for (;;) {
    const auto process = session->process();
    Attempt attempt = read_attempt(app, *state, *session, *lines, *process);
    const auto exit = finish_child(*process, *lines, attempt);
    const bool cancelled = session->cancelled.exchange(false);
    if (first_attempt && attempt.no_json_support && !cancelled && !attempt.code_shown) {
      platform::log_info(kTarget, "the helper does not know `login --json`: reading its plain output");
      first_attempt = false;
      auto rerun = spawn_login_helper(*state, *session, program, false, false);
      if (rerun) {
        lines = std::move(*rerun);
        continue;
      }
      PairingStatus failed = failed_status("failed", rerun.error());
      failed.generation = session->generation();
      release_session(*state, session);
      set_pairing_status(app, *state, std::move(failed));
      return;
    }
    PairingStatus result = outcome(app, *state, *session, cancelled, exit, attempt);
    // A child that ended without an outcome leaves its code approvable by whoever holds it, and a
    // device in the account that nobody has: the code is voided as a cancel would.
    if (result.state == "failed" && !attempt.last_error)
      if (const auto id = code_out(*state, *session)) send_pair_cancel(*state, *id);
    // Released before the outcome is announced, so a page that reacts to it with pair_start is not
    // refused; the outcome then yields to that newer pairing's status.
    release_session(*state, session);
    set_pairing_status(app, *state, std::move(result));
    platform::log_info(kTarget, "pairing finished");
    return;
  }
}

void stop_session(PairingSession& session) {
  const auto process = session.process();
  if (!process) return;
  session.cancelled = true;
  process->terminate_group(kStopGrace);
}

}  // namespace

std::shared_ptr<LoginProcess> PairingSession::process() const {
  std::lock_guard lock(mutex_);
  return process_;
}

void PairingSession::set_process(std::shared_ptr<LoginProcess> process) {
  std::lock_guard lock(mutex_);
  process_ = std::move(process);
}

std::expected<void, std::string> start_pairing(platform::App* app, const std::shared_ptr<AppState>& state, bool force) {
  auto session = std::make_shared<PairingSession>(++state->pairing_generation,
                                                  read_text_file(state->node_home.dir / node_home::kPairedFile));
  {
    // Looking and reserving are one step, so two starts can never both go ahead.
    std::lock_guard lock(state->pairing_session.mutex);
    if (state->pairing_session.value) return std::unexpected(std::string(kPairingInProgressText));
    state->pairing_session.value = session;
  }
  const auto program = node_binary();
  if (!program || !regular_file_exists(*program)) {
    release_session(*state, session);
    return std::unexpected(std::string(kNodeMissingText));
  }
  if (force) state->supervisor.send(SupervisorCommand::Stop);
  auto lines = spawn_login_helper(*state, *session, *program, true, force);
  if (!lines) {
    release_session(*state, session);
    return std::unexpected(lines.error());
  }
  set_pairing_status(app, *state, status_of(*session, "starting"));
  try {
    std::thread(run_pairing_session, app, state, session, *program, std::move(*lines)).detach();
  } catch (const std::system_error& e) {
    // Without its thread nobody would ever end this pairing.
    stop_session(*session);
    (void)session->process()->reap();
    release_session(*state, session);
    set_pairing_status(app, *state, status_of(*session, "cancelled"));
    return std::unexpected(std::string("Could not start the pairing: ") + e.what());
  }
  return {};
}

void cancel_pairing(platform::App*, const std::shared_ptr<AppState>& state) {
  const PairingStatus status = get_pairing_status(*state);
  if (status.pairing_id && (status.state == "starting" || status.state == "code"))
    send_pair_cancel(*state, *status.pairing_id);
  // The session is taken now: a stop that runs late ends this pairing's child, never a newer one.
  auto session = state->pairing_session.copy();
  if (!session) return;
  try {
    std::thread([session] { stop_session(*session); }).detach();
  } catch (const std::system_error&) {
    stop_session(*session);
  }
}

PairingStatus get_pairing_status(const AppState& state) { return state.pairing_status.copy(); }

void set_pairing_status(platform::App* app, AppState& state, PairingStatus status) {
  {
    std::lock_guard lock(state.pairing_status.mutex);
    if (status.generation < state.pairing_status.value.generation) return;
    state.pairing_status.value = status;
  }
  if (app) emit_to_app_windows(*app, "pairing", to_json(status));
}

void stop_login_helper(AppState& state) {
  if (auto session = state.pairing_session.copy()) stop_session(*session);
}

void post_pair_cancel(const std::string& url, const std::string& pairing_id) {
  (void)platform::http::post_json(url, Json{{"pairingId", pairing_id}}.dump(), kCancelTimeout, {}, kCancelAnswerBytes);
}

}  // namespace quvo
