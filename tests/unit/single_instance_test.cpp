// The single-instance guard with real processes: launches hand their arguments over, and nothing a
// launch meets (a slow or stopped instance, huge arguments, a client that drips bytes) makes it a
// second instance; only a socket nobody listens on is taken over.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/app/single_instance.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

using quvo::platform::InstanceMessage;
using quvo::platform::SingleInstance;
using namespace std::chrono_literals;

namespace {

const std::string kId = "dev.quvo.instance-test";

// Starts `fn` in a child process; its exit code is `fn`'s answer.
pid_t start_child(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

// Waits for the child, running this process's main loop meanwhile when `serve`; -1 when it outlives
// `limit` (it is killed then).
int finish_child(pid_t pid, bool serve, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    if (!serve || !g_main_context_iteration(nullptr, FALSE)) usleep(1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using quvo::test::pump;

// A second launch: 0 when it ended as a second launch does, 1 when it became an instance.
int launch(const std::string& id, const std::vector<std::string>& args) {
  return SingleInstance::acquire(id, args) ? 1 : 0;
}

// A connection to the instance socket of `id`, or -1.
int connect_to(const std::string& id) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SingleInstance::socket_path(id);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// A client that connects and sends one byte every 200 ms for four seconds, never finishing.
int drip(const std::string& id) {
  const int fd = connect_to(id);
  if (fd < 0) return 2;
  for (int i = 0; i < 20; ++i) {
    send(fd, "x", 1, MSG_NOSIGNAL);
    usleep(200'000);
  }
  return 0;
}

}  // namespace

TEST(SingleInstance, LaunchesHandOverAndNeverBecomeASecondInstance) {
  ASSERT_TRUE(SingleInstance::acquire(kId, {"quvo-ai"}));
  std::vector<InstanceMessage> got;
  SingleInstance::listen([&](const InstanceMessage& m) { got.push_back(m); });
  const std::vector<std::string> huge(10, std::string(100'000, 'a'));  // 1 MB in all
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool instance_answers;  // this process runs its main loop meanwhile
    bool delivered;
  } cases[] = {
      {"a deep link", {"quvo-ai", "morlu://chat/1"}, true, true},
      {"no argument", {"quvo-ai"}, true, true},
      {"1 MB of arguments", huge, true, false},
      {"an instance that does not answer", {"quvo-ai", "late"}, false, true},
  };
  for (const auto& c : cases) {
    got.clear();
    const pid_t second = start_child([&] { return launch(kId, c.args); });
    EXPECT_EQ(finish_child(second, c.instance_answers), 0) << c.what;
    pump(300ms);
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.what;
    if (c.delivered) {
      EXPECT_EQ(got[0].args, c.args) << c.what;
    }
  }

  // A client that drips bytes holds neither the main loop nor the next launch.
  got.clear();
  const pid_t dripping = start_child([] { return drip(kId); });
  pump(300ms);
  const pid_t second = start_child([] { return launch(kId, {"quvo-ai", "quvo://next"}); });
  EXPECT_EQ(finish_child(second, true, 3s), 0);
  pump(100ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"quvo-ai", "quvo://next"}));
  EXPECT_EQ(finish_child(dripping, true), 0);
  EXPECT_TRUE(std::filesystem::exists(SingleInstance::socket_path(kId)));
}

TEST(SingleInstance, OnlyASocketNobodyListensOnIsTakenOver) {
  const std::string id = kId + "-stale";
  const std::string path = SingleInstance::socket_path(id);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the name stays, nobody listens
  const pid_t launch_pid = start_child([&] { return launch(id, {"quvo-ai"}); });
  EXPECT_EQ(finish_child(launch_pid, false), 1);
}

// Without XDG_RUNTIME_DIR the socket lives in a folder of this user's cache; a folder there that
// others may enter (as another account could prepare one in /tmp) stops the launch instead of
// letting it run without the lock.
TEST(SingleInstance, WithoutARuntimeFolderOnlyAPrivateFolderOfTheUserServes) {
  const quvo::test::TempDir home_folder("instance-home-");
  const std::filesystem::path& home = home_folder.path();
  struct Case {
    const char* what;
    mode_t prepared;  // 0: no folder yet
    int launch;       // 1: became the instance
  } cases[] = {{"nothing there yet", 0, 1}, {"a folder anyone may write to", 0777, 0}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = kId + "-noruntime" + std::to_string(n++);
    const pid_t child = start_child([&] {
      unsetenv("XDG_RUNTIME_DIR");
      unsetenv("XDG_CACHE_HOME");
      setenv("HOME", home.c_str(), 1);
      const std::filesystem::path dir = std::filesystem::path(SingleInstance::socket_path(id)).parent_path();
      if (dir.parent_path() != home / ".cache") return 3;
      if (c.prepared) {
        std::filesystem::create_directories(dir);
        chmod(dir.c_str(), c.prepared);
      }
      return launch(id, {"quvo-ai"});
    });
    EXPECT_EQ(finish_child(child, false), c.launch) << c.what;
  }
}

// With every descriptor taken, a launch's connection cannot be accepted and keeps the socket readable.
// The instance then looks again only after a pause: each try to take it is followed by a pause, rather
// than the main loop waking on the socket at once, over and over. Once descriptors are free again, the
// launch is taken.
TEST(SingleInstance, AFullDescriptorTablePausesTheListenerAndTheLaunchIsTakenAfterwards) {
  const std::string id = kId + "-nofds";
  // What earlier tests' launches left (a dripping client's end) is let go first, since it would free a
  // descriptor; their handler is gone with their test.
  SingleInstance::listen([](const InstanceMessage&) {});
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_TRUE(SingleInstance::acquire(id, {"quvo-ai"}));
  std::vector<InstanceMessage> got;
  SingleInstance::listen([&](const InstanceMessage& m) { got.push_back(m); }, 5ms);

  // The launch connects and sends its message while no descriptor is free in the instance.
  const int launch = connect_to(id);
  ASSERT_GE(launch, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  const char raw[] = "/\0quvo-ai\0quvo://later";  // the working folder and each argument, each ending in NUL
  const std::string message(raw, sizeof raw);
  ASSERT_EQ(send(launch, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  shutdown(launch, SHUT_WR);

  const auto before = SingleInstance::counts();
  auto tries = [&] { return SingleInstance::counts().accepts - before.accepts; };
  auto pauses = [&] { return SingleInstance::counts().back_offs - before.back_offs; };
  // A listener that keeps watching the socket tries again on every turn of the loop and never pauses.
  quvo::test::run_until([&] { return pauses() >= 4 || tries() > 1000; }, 20s);
  EXPECT_GE(pauses(), 4u);
  EXPECT_EQ(tries(), pauses()) << "every failed try is followed by a pause";
  EXPECT_TRUE(got.empty());

  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(quvo::test::run_until([&] { return !got.empty(); }, 20s));
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"quvo-ai", "quvo://later"}));
  char ack = 0;
  EXPECT_EQ(recv(launch, &ack, 1, 0), 1);
  close(launch);
}
