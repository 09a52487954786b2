// The `run` sub-command: the long-running node that serves the local API.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "api.h"
#include "commands.h"
#include "crypto.h"
#include "link.h"
#include "log.h"
#include "node/home_files.h"
#include "pairing_files.h"
#include "platform/base/random.h"
#include "server.h"
#include "store.h"

namespace quvo::node {

namespace {

constexpr int kWatchMs = 1000;  // how often the pairing files are looked at again
constexpr int kDrainMs = 2000;  // time given to answers in flight at shutdown, within the host's 3 s

std::string reason_text(std::string_view reason) {
  if (reason == "signed_out") return "the app signed out";
  if (reason == "app_quit") return "the app quit";
  if (reason == "app_restarted") return "the app is restarting";
  return "terminated";
}

// Holds node.lock for the life of the process so that two nodes never serve one home.
int take_instance_lock(const Home& home) {
  int fd = ::open(home.file("node.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Why the host stopped us: a stop-reason.json written during this run, else "terminated".
StopReason stop_reason_for_this_run(const Home& home, double started_at) {
  auto reason = read_stop_reason(home);
  if (reason && reason->at >= started_at - 1.0) return *reason;
  return StopReason{"terminated", now_seconds()};
}

}  // namespace

int run_node(const Home& home) {
  // Signals are taken through a descriptor, so no thread is interrupted by them, and a SIGTERM
  // that comes while the node is still starting ends it cleanly once it is up.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (auto made = ensure_home(home); !made) {
    log_line(made.error());
    return kExitFailed;
  }
  settle_pairing(home);
  if (is_revoked(home)) {
    log_line("This computer was removed from the account. Connect it again to use it.");
    return kExitRevoked;
  }
  if (!is_paired(home)) {
    log_line("This computer is not paired. Connect it from the Quvo AI app first.");
    return kExitNotPaired;
  }
  int lock_fd = take_instance_lock(home);
  if (lock_fd < 0) {
    log_line("Another node is already running for " + home.dir.string() + ".");
    return kExitFailed;
  }

  int signal_fd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  int stop_pipe[2];
  if (signal_fd < 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    log_line(errno_text("cannot watch for signals"));
    return kExitFailed;
  }

  const double started_at = now_seconds();
  if (auto leftover = read_stop_reason(home))
    log_line("the last stop before this run: " + reason_text(leftover->reason));
  ::unlink(home.file(node_home::kStopReasonFile).c_str());
  ensure_config(home);

  // A killed node leaves its endpoint and token behind; neither may outlive it into this run.
  ::unlink(home.file(node_home::kEndpointFile).c_str());
  ::unlink(home.file(node_home::kControlTokenFile).c_str());
  auto listeners = open_listeners(home);
  if (!listeners) {
    log_line(listeners.error());
    return kExitFailed;
  }
  // The endpoint is published before the token: a client that reads the token first and the
  // endpoint after it (as the host does) never pairs this run's token with an older address.
  Json endpoint = {{"host", "127.0.0.1"}, {"port", listeners->port}};
  if (auto written = write_private_file(home.file(node_home::kEndpointFile), endpoint.dump()); !written) {
    log_line(written.error());
    return kExitFailed;
  }
  // A fresh token each run: a token read by an earlier client stops working with that node.
  std::string token = platform::random_hex(32);
  if (auto written = write_private_file(home.file(node_home::kControlTokenFile), token + "\n"); !written) {
    log_line(written.error());
    return kExitFailed;
  }

  // Connection threads may outlive this function by the drain time, so the API is never freed.
  // The link outlives this function like the API that reports it.
  auto* link = new Link(home, started_at);
  link->start();
  auto* api = new Api(home, token, started_at, [link] { return link->record(); });
  std::thread server([&] { serve(*listeners, stop_pipe[0], *api, kDrainMs); });
  log_line("node started (pid " + std::to_string(::getpid()) + "), local API on 127.0.0.1:" +
           std::to_string(listeners->port) + (listeners->unix_fd >= 0 ? " and node.sock" : ""));

  int exit_code = kExitOk;
  std::optional<StopReason> stopped_by;
  for (;;) {
    pollfd pfd{signal_fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kWatchMs);
    if (ready > 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info) {
        stopped_by = stop_reason_for_this_run(home, started_at);
        log_line("stopping: " + reason_text(stopped_by->reason) + " (signal " + std::to_string(info.ssi_signo) + ")");
        break;
      }
    }
    if (is_revoked(home)) {
      log_line("stopping: this computer was removed from the account");
      exit_code = kExitRevoked;
      break;
    }
    if (!is_paired(home)) {
      log_line("stopping: this computer is no longer paired");
      exit_code = kExitNotPaired;
      break;
    }
  }

  // Unpublish first, so no new client finds an endpoint that is about to go away.
  ::unlink(home.file(node_home::kEndpointFile).c_str());
  ::unlink(home.file(node_home::kControlTokenFile).c_str());
  if (listeners->unix_fd >= 0) ::unlink(home.file(node_home::kSocketFile).c_str());
  (void)::write(stop_pipe[1], "x", 1);
  link->stop();
  server.join();
  ::close(listeners->tcp_fd);
  if (listeners->unix_fd >= 0) ::close(listeners->unix_fd);

  if (stopped_by) {
    (void)update_state(home, [&](NodeState& s) {
      s.last_stop = {{"reason", stopped_by->reason}, {"at", stopped_by->at}};
      return true;
    });
    ::unlink(home.file(node_home::kStopReasonFile).c_str());
  }
  log_line("node stopped");
  ::close(lock_fd);
  return exit_code;
}

}  // namespace quvo::node
