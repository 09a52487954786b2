// secret_get against a bare libsecret lookup of the same item, on a private session bus with
// gnome-keyring-daemon. Goal: within 1.2x.
//   cold: the first call of a fresh process (bus connection, session, item read), each in a child;
//   warm: later calls in one process (secret_get answers from its cache; the bare lookup asks the
//         Secret Service every time).
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "secrets/secrets.h"
#include "summary.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// DONT_MATCH_NAME lets lookups find items stored under any schema name that carry the same
// attributes; the entry with a null name ends the attribute list.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool bare_lookup() {
  GError* error = nullptr;
  // The attributes go in as name, value pairs, ended by nullptr. Each call makes a fresh request
  // to the Secret Service on the bus.
  gchar* text = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "dev.morlu.desktop", "account",
                                            "vault-v2", nullptr);
  // The result is true only when an item was found. A missing item and a failed call both count as
  // false.
  const bool ok = text != nullptr;
  secret_password_free(text);
  if (error) g_error_free(error);
  return ok;
}

bool ours_lookup() {
  // This succeeds only when the call itself succeeded and the key exists in the stored map.
  auto value = quvo::secret_get("bench-key-7");
  return value && value->has_value();
}

// The vector is taken by value, so sorting leaves the caller's order alone. For an even count this
// picks the upper middle, e.g. 4 values give index 2. The caller must pass at least one value,
// which the minimum of 3 rounds ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One cold call in a fresh child process; its time in microseconds.
double cold_call(const char* self, const char* mode) {
  // The program path is single-quoted so that a path with spaces reaches the shell as one word.
  std::string command = std::string("'") + self + "' " + mode;
  FILE* child = popen(command.c_str(), "r");
  double micros = -1;
  // The child prints one number, or -1.0 when its lookup failed. Output that does not parse also
  // gives -1.
  if (child && std::fscanf(child, "%lf", &micros) != 1) micros = -1;
  if (child) pclose(child);
  return micros;
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[512];
  while (p && std::fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // In child mode the process times only its first lookup, so the bus connection and session setup
  // fall inside the timing.
  if (argc > 1 && std::string(argv[1]) == "--cold-ours") {
    const auto start = Clock::now();
    const bool ok = ours_lookup();
    std::printf("%.1f\n", ok ? micros_since(start) : -1.0);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--cold-bare") {
    const auto start = Clock::now();
    const bool ok = bare_lookup();
    std::printf("%.1f\n", ok ? micros_since(start) : -1.0);
    return 0;
  }
  // The first argument sets the number of rounds, with a minimum of 3. Text that is not a number
  // gives 0 from atoi, so it becomes 3.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;

  // A home, a keyring and a session bus of the benchmark's own.
  const quvo::test::TempDir work("quvo-secrets-bench-");
  const fs::path& root = work.path();
  for (const char* sub : {"home", "config", "data", "runtime"}) fs::create_directories(root / sub);
  // The XDG runtime directory must be private to its owner, with mode 0700.
  fs::permissions(root / "runtime", fs::perms(0700));
  // These variables are set before the daemons start, so the daemons and the cold children inherit
  // the private folders.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  std::ofstream(root / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << root.string()
                                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                      "<allow own=\"*\"/></policy></busconfig>\n";
  // Both the address and the pid go to stdout, the address line first, and they are split below.
  const std::string bus = capture("dbus-daemon --config-file='" + (root / "bus.conf").string() +
                                  "' --fork --print-address=1 --print-pid=1");
  const std::string address = bus.substr(0, bus.find('\n'));
  const int bus_pid = std::atoi(bus.substr(bus.find('\n') + 1).c_str());
  // Every later libsecret call, and every child process, connects to this private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const std::string keyring =
      capture("printf bench | gnome-keyring-daemon --unlock --components=secrets --daemonize --replace 2>/dev/null");
  const auto pid_at = keyring.find("GNOME_KEYRING_PID=");
  // The 18 skips past the GNOME_KEYRING_PID= prefix. If the line is missing, the pid is -1 and the
  // daemon is not stopped at the end.
  const int keyring_pid = pid_at == std::string::npos ? -1 : std::atoi(keyring.c_str() + pid_at + 18);
  usleep(300000);

  // A map of 50 secrets in the one item.
  for (int i = 0; i < 50; ++i) {
    // The first failed store means no Secret Service answered, so the benchmark stops.
    if (!quvo::secret_set("bench-key-" + std::to_string(i), std::string(64, 'v'))) {
      std::fprintf(stderr, "secrets_bench: no Secret Service on the private bus\n");
      return 1;
    }
  }

  std::vector<double> cold_ours, cold_bare;
  for (int i = 0; i < rounds; ++i) {
    cold_ours.push_back(cold_call(argv[0], "--cold-ours"));
    cold_bare.push_back(cold_call(argv[0], "--cold-bare"));
  }

  const int calls = 200;
  // One untimed call on each side comes first. This way the timed loops measure only later calls,
  // and secret_get's cache is already filled.
  bare_lookup();
  ours_lookup();
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) bare_lookup();
  const double warm_bare = micros_since(start) / calls;
  start = Clock::now();
  for (int i = 0; i < calls; ++i) ours_lookup();
  const double warm_ours = micros_since(start) / calls;

  const double co = median(cold_ours), cb = median(cold_bare);
  std::printf("secret_get against a bare libsecret lookup (gnome-keyring on a private bus)\n");
  std::printf(
      "  cold, first call of a process (median of %d): secret_get %8.0f us   bare %8.0f us   ours/bare %.2fx (goal <= "
      "1.2x)\n",
      rounds, co, cb, co / cb);
  std::printf(
      "  warm, per call (%d calls):                   secret_get %8.1f us   bare %8.1f us   ours/bare %.2fx (goal <= "
      "1.2x)\n",
      calls, warm_ours, warm_bare, warm_ours / warm_bare);
  using quvo::bench::amount;
  quvo::bench::summary("secret_get, first call of a process", amount(co, "us"), "bare libsecret " + amount(cb, "us"),
                       co / cb, "<= 1.2x");
  quvo::bench::summary("secret_get, later calls", amount(warm_ours, "us", 1),
                       "bare libsecret " + amount(warm_bare, "us", 1), warm_ours / warm_bare, "<= 1.2x");

  // The keyring writes its files as it ends, so the folder goes only once the daemons have.
  for (const int pid : {keyring_pid, bus_pid}) {
    // A pid of 0 or -1 means the pid was not found. Calling kill with either value would signal a
    // whole process group, so those are skipped.
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    // Each daemon gets up to 10 s to exit after SIGTERM. kill with signal 0 only checks whether
    // the process still exists.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (kill(pid, 0) == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
