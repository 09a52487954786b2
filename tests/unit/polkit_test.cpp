// Native confirmation: finding pkcheck, what each way it can end means, and the real pkcheck against
// polkitd on a private system bus.
#include "computer/polkit.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/base/gobject_ptr.h"
#include "platform/base/process.h"
#include "support/fake_pkcheck.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Tests find_pkcheck and polkit_check by putting fake pkcheck scripts, made with
// test::write_pkcheck_script in a temporary folder, on a PATH set through test::ScopedPath. Each
// case compares the NativeApproval for one way the script ends. It then reads the folder's calls
// file to see whether the fake ran and with which arguments. Further tests run a helper copy of
// this test binary to see that a waiting pkcheck dies with its host, and check that
// end_polkit_checks ends only the checks its predicate picks. As root, a last test runs the real
// pkcheck against polkitd on a private D-Bus system bus.
const auto script = test::write_pkcheck_script;

TEST(Polkit, OutcomeOfEachWayPkcheckEnds) {
  struct Case {
    const char* name;
    // Fills the folder and answers PATH (none: unset).
    std::function<std::optional<std::string>(const TempDir&)> setup;
    // The result polkit_check must give. Unavailable here also means find_pkcheck must report
    // false, and every other value means it must report true.
    NativeApproval expected;
    bool runs;  // pkcheck was started
  } cases[] = {
      {"exit 0",
       [](auto& d) {
         script(d, "pkcheck", "exit 0");
         return d.path().string();
       },
       NativeApproval::Approved, true},
      {"exit 1",
       [](auto& d) {
         script(d, "pkcheck", "exit 1");
         return d.path().string();
       },
       NativeApproval::Refused, true},
      // No authentication agent in the session to ask the user.
      {"exit 2",
       [](auto& d) {
         script(d, "pkcheck", "exit 2");
         return d.path().string();
       },
       NativeApproval::NoAgent, true},
      {"exit 3",
       [](auto& d) {
         script(d, "pkcheck", "exit 3");
         return d.path().string();
       },
       NativeApproval::Refused, true},
      // polkit is installed but broken: no system bus (126), polkitd not running (127), a crash.
      {"exit 126",
       [](auto& d) {
         script(d, "pkcheck", "exit 126");
         return d.path().string();
       },
       NativeApproval::Broken, true},
      {"exit 127",
       [](auto& d) {
         script(d, "pkcheck", "exit 127");
         return d.path().string();
       },
       NativeApproval::Broken, true},
      {"exit 4",
       [](auto& d) {
         script(d, "pkcheck", "exit 4");
         return d.path().string();
       },
       NativeApproval::Broken, true},
      {"killed",
       [](auto& d) {
         // kill -9 $$ makes the shell kill itself, so pkcheck ends by a signal rather than an exit
         // code, and that also counts as Broken.
         script(d, "pkcheck", "kill -9 $$");
         return d.path().string();
       },
       NativeApproval::Broken, true},
      {"cannot start",
       [](auto& d) {
         script(d, "pkcheck", "exit 0");
         // With no execute bit the file is still found on PATH, so find_pkcheck is true, but it
         // cannot be started. That gives Broken rather than Unavailable, with nothing written to
         // calls.
         fs::permissions(d / "pkcheck", fs::perms::owner_read | fs::perms::owner_write);
         return d.path().string();
       },
       NativeApproval::Broken, false},
      {"symbolic link to a script",
       [](auto& d) {
         script(d, "real-check", "exit 0");
         fs::create_directory(d / "bin");
         // PATH holds only bin, where pkcheck is a link. The link is followed to the script in the
         // folder above, and that folder's calls file is the one the loop reads.
         fs::create_symlink(d / "real-check", d / "bin" / "pkcheck");
         return (d / "bin").string();
       },
       NativeApproval::Approved, true},
      {"only a directory named pkcheck",
       [](auto& d) {
         // A directory with the right name is not a program, so it must be skipped. With nothing
         // else on PATH, the result is Unavailable.
         fs::create_directories(d / "pkcheck");
         return d.path().string();
       },
       NativeApproval::Unavailable, false},
      {"a directory named pkcheck, then the program",
       [](auto& d) {
         fs::create_directories(d / "a" / "pkcheck");
         fs::create_directory(d / "b");
         script(d, "b/pkcheck", "exit 0");
         // PATH is searched in order: the directory in a is passed over and the script in b is
         // found and run.
         return (d / "a").string() + ":" + (d / "b").string();
       },
       NativeApproval::Approved, true},
      {"a dangling symbolic link",
       [](auto& d) {
         // A link whose target does not exist is not taken as pkcheck, so the result is
         // Unavailable, not Broken.
         fs::create_symlink(d / "missing", d / "pkcheck");
         return d.path().string();
       },
       NativeApproval::Unavailable, false},
      {"no pkcheck on PATH", [](auto& d) { return (d / "nowhere").string() + ":" + d.path().string(); },
       NativeApproval::Unavailable, false},
      {"PATH unset",
       [](auto& d) {
         script(d, "pkcheck", "exit 0");
         // The script exists in the folder but PATH is unset, and the expected result is still
         // Unavailable: no default search path is used in its place.
         return std::nullopt;
       },
       NativeApproval::Unavailable, false},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so a calls file never carries over from an earlier case.
    TempDir dir;
    {
      // PATH is restored when this inner scope ends, before the calls file is inspected.
      test::ScopedPath path(c.setup(dir));
      EXPECT_EQ(find_pkcheck(), c.expected != NativeApproval::Unavailable) << c.name;
      EXPECT_EQ(polkit_check(), c.expected) << c.name;
    }
    const auto calls = test::file_text(dir / "calls");
    // An empty calls text means the fake never ran, as in the cannot start case and the cases
    // where nothing is found.
    EXPECT_EQ(!calls.empty(), c.runs) << c.name;
    if (c.runs) {
      // Every started pkcheck must get the same single argument line: the exec action id, this
      // test process's pid as the subject, and permission to ask the user.
      EXPECT_EQ(calls, "--action-id org.freedesktop.policykit.exec --process " + std::to_string(::getpid()) +
                           " --allow-user-interaction\n")
          << c.name;
    }
  }
}

// An empty entry between two colons in PATH stands for the working directory. With the working
// directory set to the folder, the script there is found and run.
TEST(Polkit, EmptyPathEntryIsTheWorkingDirectory) {
  TempDir dir;
  script(dir, "pkcheck", "exit 0");
  // The working directory belongs to the whole process, so it is saved here and put back after the
  // check.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    test::ScopedPath path("/nonexistent::/also-not");
    EXPECT_TRUE(find_pkcheck());
    EXPECT_EQ(polkit_check(), NativeApproval::Approved);
  }
  fs::current_path(before);
}

// Approved answers once, Refused answers null and Unavailable answers the string unavailable.
// Broken and NoAgent become errors that carry their fixed texts.
TEST(Polkit, AnswersOfNativeApprove) {
  EXPECT_EQ(native_approval_answer(NativeApproval::Approved), Json("once"));
  EXPECT_EQ(native_approval_answer(NativeApproval::Refused), Json(nullptr));
  EXPECT_EQ(native_approval_answer(NativeApproval::Unavailable), Json("unavailable"));
  EXPECT_EQ(native_approval_answer(NativeApproval::Broken), std::unexpected(std::string(kPolkitBrokenText)));
  EXPECT_EQ(native_approval_answer(NativeApproval::NoAgent), std::unexpected(std::string(kPolkitNoAgentText)));
}

// Run by HostEndsItsChecks in a process of its own: waits on pkcheck until that process is killed.
TEST(Polkit, HelperProcessThatWaitsOnPkcheck) {
  // Without the variable this test would run polkit_check against whatever pkcheck PATH finds, so
  // ordinary runs skip it. Only the parent test sets the variable.
  if (!::getenv("QUVO_TEST_POLKIT_HELPER")) GTEST_SKIP() << "only run as the helper process";
  // Blocks in the fake's long sleep, and the parent kills this process while it waits.
  polkit_check();
}

// A check that never answers ends with the host, and end_polkit_checks ends only the checks it picks.
TEST(Polkit, ChecksEndWithTheHostAndOnRequest) {
  TempDir dir;
  // The fake records its shell pid and then execs sleep, so the recorded pid is the waiting
  // pkcheck process itself. Each started check adds one line to pids.
  script(dir, "pkcheck", "echo $$ >> '" + (dir / "pids").string() + "'; exec /bin/sleep 600");
  test::ScopedPath path(dir.path().string());
  // Polls for up to 30 s for the nth recorded pid, counting from 1, and returns -1 if fewer have
  // appeared by then.
  auto pid_at = [&](size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      std::istringstream in(test::file_text(dir / "pids"));
      std::vector<pid_t> pids;
      for (pid_t pid; in >> pid;) pids.push_back(pid);
      // The whole file is read again on each pass, so pids[n - 1] is the nth start. The first is
      // the helper's; the second and third belong to the two async checks, in either order.
      if (pids.size() >= n) return pids[n - 1];
    }
    return pid_t(-1);
  };
  // A pid counts as gone when /proc has no stat for it, or when its state is Z: a zombie has
  // already ended, even if it has not yet been reaped.
  auto gone = [](pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      const std::string stat = test::file_text("/proc/" + std::to_string(pid) + "/stat");
      // The state letter comes one space after the last closing parenthesis, because the command
      // name inside the parentheses may itself hold spaces or parentheses.
      const auto close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
    }
    return false;
  };

  // Runs this test binary again with a filter that picks only the helper test, so the host is a
  // separate process that can be killed outright.
  platform::Command helper{"/proc/self/exe", {"--gtest_filter=Polkit.HelperProcessThatWaitsOnPkcheck"}};
  helper.env = {{"QUVO_TEST_POLKIT_HELPER", "1"}};
  auto host = platform::Child::spawn(helper);
  ASSERT_TRUE(host);
  // Waits until the helper's pkcheck has started, so the kill lands while the check is waiting.
  const pid_t first = pid_at(1);
  ASSERT_GT(first, 0);
  // SIGKILL cannot be caught, so no cleanup code in the host runs; pkcheck must still end with it.
  host->signal(SIGKILL);
  (void)host->wait();
  EXPECT_TRUE(gone(first)) << "pkcheck outlived the host";

  // Two checks with different owner names, each on its own thread, each blocked in its fake's
  // sleep.
  auto kept = std::async(std::launch::async, [] { return polkit_check("kept"); });
  auto ended = std::async(std::launch::async, [] { return polkit_check("ended"); });
  // Both starts must be seen before end_polkit_checks is called; otherwise a check might not yet
  // be running when the predicate picks.
  const pid_t a = pid_at(2), b = pid_at(3);
  ASSERT_GT(b, 0);
  // The predicate picks only the owner ended. That check returns Refused, while kept must still be
  // waiting.
  end_polkit_checks([](std::string_view owner) { return owner == "ended"; });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get(), NativeApproval::Refused);
  EXPECT_EQ(kept.wait_for(0s), std::future_status::timeout) << "the other check runs on";
  // A predicate that is true for every owner ends the remaining check too, after which both
  // sleeping processes must be gone.
  end_polkit_checks([](std::string_view) { return true; });
  EXPECT_EQ(kept.get(), NativeApproval::Refused);
  EXPECT_TRUE(gone(a) && gone(b));
}

// A system bus of our own with polkitd on it, so the real pkcheck has someone to ask.
class PrivateSystemBus {
 public:
  // Writes a system-type bus config that listens on a socket in the folder and lets any user own
  // names and send or receive anything, then starts dbus-daemon in the foreground. address_ is set
  // even if the spawn failed, so callers learn of readiness through name_has_owner.
  explicit PrivateSystemBus(const TempDir& dir) : socket_(dir / "system_bus_socket") {
    // polkitd gives up root for its own user, which must reach the socket.
    fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    dir.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket_.string() +
                              R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    platform::Command bus{"dbus-daemon", {"--nofork", "--config-file=" + (dir / "bus.conf").string()}};
    // A failed spawn leaves bus_ empty. The test notices this through its readiness wait, not
    // here.
    if (auto child = platform::Child::spawn(bus)) bus_ = std::move(*child);
    address_ = "unix:path=" + socket_.string();
  }
  // polkitd is stopped before the bus it is connected to, each with 2 s given to terminate.
  ~PrivateSystemBus() {
    stop_polkitd();
    if (bus_) {
      bus_->terminate(2s);
      (void)bus_->wait();
    }
  }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts polkitd on this bus and waits until it owns its name.
  bool start_polkitd() {
    platform::Command daemon{"/usr/lib/polkit-1/polkitd", {"--no-debug"}};
    // DBUS_SYSTEM_BUS_ADDRESS points polkitd at the private bus rather than the host's system bus.
    daemon.env = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}};
    auto child = platform::Child::spawn(daemon);
    if (!child) return false;
    polkitd_ = std::move(*child);
    // The spawn returns before polkitd has registered. Polling for the name owner makes sure a
    // later pkcheck finds polkitd there.
    return wait_for([this] { return name_has_owner("org.freedesktop.PolicyKit1"); });
  }
  void stop_polkitd() {
    // Returns at once when polkitd is not running, so the destructor can call this after the test
    // has already stopped it. The reset lets a later start_polkitd begin afresh.
    if (!polkitd_) return;
    polkitd_->terminate(2s);
    (void)polkitd_->wait();
    polkitd_.reset();
  }

  // Polls every 50 ms for up to 30 s. It returns false on timeout instead of failing, leaving the
  // assertion to the caller.
  bool wait_for(const std::function<bool()>& ready) const {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool name_has_owner(const char* name) const {
    // Opens a new connection on each call, so it also works while the bus is still starting: a
    // failed connect just reads as not owned.
    platform::GObjectPtr<GDBusConnection> bus(
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr));
    if (!bus) return false;
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> reply(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr),
        g_variant_unref);
    gboolean owned = FALSE;
    // A failed or timed-out NameHasOwner call, bounded at 2000 ms, leaves reply null and owned
    // FALSE.
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
  }

 private:
  fs::path socket_;
  std::string address_;
  // Empty when that process was never started or has been stopped.
  std::optional<platform::Child> bus_, polkitd_;
};

// Runs the real pkcheck as root, first with polkitd on the private bus and then again after
// polkitd has stopped.
TEST(Polkit, RealPkcheckWithPolkitdOnAPrivateSystemBus) {
  if (::geteuid() != 0) GTEST_SKIP() << "polkit approves without asking only for root; this test needs to run as root";
  ASSERT_TRUE(fs::exists("/usr/lib/polkit-1/polkitd") && fs::exists("/usr/bin/pkcheck"))
      << "polkitd and pkcheck come with the package policykit-1 (scripts/deps)";
  TempDir dir;
  PrivateSystemBus bus(dir);
  ASSERT_TRUE(bus.wait_for([&] { return bus.name_has_owner("org.freedesktop.DBus"); })) << "dbus-daemon did not start";
  // The process's own value is saved here and put back at the end, since setting it below changes
  // it for the whole test process.
  const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  // PATH is limited to the system folders, so the installed pkcheck is the one found.
  test::ScopedPath path("/usr/bin:/bin");

  ASSERT_TRUE(bus.start_polkitd()) << "polkitd did not take its name on the private bus";
  EXPECT_EQ(polkit_check(), NativeApproval::Approved) << "root is always authorised";
  bus.stop_polkitd();
  EXPECT_EQ(polkit_check(), NativeApproval::Broken) << "pkcheck exits with 127 without polkitd";

  if (saved) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quvo
