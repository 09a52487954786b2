#pragma once
// The session the web client keeps, for the GUI tests: tests/support/sign_in on the test's own session
// bus, the same script the test scripts and benchmarks use.
#include <glib.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

namespace quvo::test {

enum class Session { SignedIn, SignedOut };

// An unlocked keyring on the session bus, holding the client's tokens item when signed in. Answers the
// keyring daemon's pid (the daemon ends with the bus), or -1 when it did not start; the script says why
// on standard error.
inline pid_t sign_in(Session session = Session::SignedIn) {
  std::string script = std::string(QUVO_SOURCE_DIR) + "/tests/support/sign_in";
  std::string signed_out = "--signed-out";
  gchar* argv[] = {script.data(), session == Session::SignedOut ? signed_out.data() : nullptr, nullptr};
  gchar* out = nullptr;
  gint status = -1;
  const bool ran =
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, nullptr);
  const long pid = ran && g_spawn_check_wait_status(status, nullptr) && out ? std::strtol(out, nullptr, 10) : 0;
  g_free(out);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

}  // namespace quvo::test
