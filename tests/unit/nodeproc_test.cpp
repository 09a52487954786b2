// The node program's command line, the `run` child with node.log, stopping children, and captured runs.
#include "node/nodeproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "context/context.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A shell script as the node program.
std::filesystem::path script(const TempDir& dir, std::string_view name, std::string_view body) {
  dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  return dir / name;
}

TEST(NodeProcess, BuildsTheCommandLine) {
  struct Case {
    const char* program;
    bool launcher;
  } cases[] = {
      {"/usr/bin/python", true}, {"/opt/Python", true},       {"C:/x/python.exe", true},
      {"pythonw", true},         {"/usr/bin/python3", false}, {"/usr/bin/python3.12", false},
      {"/usr/bin/py", false},    {"/x/.python", false},       {"/opt/quvo-node", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_python_launcher(c.program), c.launcher) << c.program;
    const auto command = node_command(c.program, "/home/u/.pelkin-node");
    std::vector<std::string> expected;
    if (c.launcher) expected = {"-I", "-m", "pelkin_node"};
    expected.insert(expected.end(), {"--home", "/home/u/.pelkin-node"});
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.args, expected) << c.program;
    EXPECT_EQ(command.in.kind, platform::Stdio::Kind::Null);
  }
}

TEST(NodeProcess, FindsTheProgram) {
  ::setenv("QUVO_NODE_BIN", "relative/node", 1);
  EXPECT_EQ(node_binary(), std::filesystem::path("relative/node"));
  ::setenv("QUVO_NODE_BIN", "", 1);
  EXPECT_EQ(node_binary(), std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quvo-node");
  ::unsetenv("QUVO_NODE_BIN");
  EXPECT_EQ(node_binary(), std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quvo-node");
}

// The run child appends both output streams to node.log, gets the node's environment and rotates the
// log only past 5,000,000 bytes.
TEST(NodeProcess, RunChildWritesNodeLog) {
  struct Case {
    std::uintmax_t existing;
    bool rotated;
  } cases[] = {{0, false}, {kNodeLogRotateBytes, false}, {kNodeLogRotateBytes + 1, true}};
  set_app_version("26.1.2");
  for (const auto& c : cases) {
    TempDir dir;
    const auto program = script(dir, "node",
                                "echo \"args: $*\"; echo \"env: $PYTHONUNBUFFERED $PYTHONUTF8 $QUVO_APP_VERSION\"; "
                                "echo oops >&2; read line && echo \"stdin: $line\"; exit 0");
    const auto log = dir / "logs" / "node.log";
    std::filesystem::create_directories(log.parent_path());
    if (c.existing) std::filesystem::resize_file((dir.write("logs/node.log", "old\n"), log), c.existing);
    dir.write("logs/node.log.1", "older");
    auto child = spawn_node(program, dir / "home", log);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait());
    const std::string text = test::file_text(log);
    const std::string expected = "args: --home " + (dir / "home").string() + " run\nenv: 1 1 26.1.2\noops\n";
    ASSERT_TRUE(text.ends_with(expected)) << text;
    EXPECT_EQ(text.size(), (c.rotated ? 0 : c.existing) + expected.size());
    EXPECT_EQ(std::filesystem::file_size(dir / "logs" / "node.log.1"), c.rotated ? c.existing : 5);
  }
}

TEST(NodeProcess, ReportsWhyTheRunChildCouldNotStart) {
  TempDir dir;
  const auto program = script(dir, "node", "exit 0");
  auto no_log_folder = spawn_node(program, dir / "home", dir / "absent" / "node.log");
  ASSERT_FALSE(no_log_folder);
  EXPECT_EQ(no_log_folder.error(), "No such file or directory (os error 2)");
  auto not_executable = spawn_node(dir / "absent-program", dir / "home", dir / "node.log");
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "No such file or directory (os error 2)");
}

// Something other than a regular file of its own planted as node.log is neither followed, waited on
// nor written through: the node starts with its output discarded, and the other file stays as it was.
TEST(NodeProcess, APlantedNodeLogIsNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& log, const std::filesystem::path& target)> plant;
  } cases[] = {
      {"a link", [](const auto& log, const auto& target) { std::filesystem::create_symlink(target, log); }},
      {"a FIFO", [](const auto& log, const auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a folder", [](const auto& log, const auto&) { std::filesystem::create_directory(log); }},
      {"a second name", [](const auto& log, const auto& target) { std::filesystem::create_hard_link(target, log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto program = script(dir, "node", "echo written");
    dir.write("notes.txt", "mine\n");
    const auto target = dir / "notes.txt";
    const auto log = dir / "logs" / "node.log";
    std::filesystem::create_directories(log.parent_path());
    c.plant(log, target);
    auto spawned = std::async(std::launch::async, [&] {
      auto child = spawn_node(program, dir / "home", log);
      if (child) (void)child->wait();
      return child.has_value();
    });
    if (spawned.wait_for(10s) != std::future_status::ready) {
      // Lets the opening thread go, so the test can end.
      const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
      spawned.wait();
      ::close(reader);
      ADD_FAILURE() << "starting the node waited on node.log";
      continue;
    }
    EXPECT_TRUE(spawned.get()) << "the node did not start";
    EXPECT_EQ(test::file_text(target), "mine\n");
  }
}

// A child in a process group of its own, once it has set itself up (it touches $READY then).
std::optional<platform::Child> ready_child(const TempDir& dir, std::string_view body) {
  auto command = node_command(script(dir, "node", body), dir.path());
  command.env.emplace_back("READY", (dir / "ready").string());
  command.new_process_group = true;
  auto child = platform::Child::spawn(command);
  if (!child) return std::nullopt;
  // A shell that has not yet set its trap would end at the first signal.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(dir / "ready") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  if (std::filesystem::exists(dir / "ready")) return std::move(*child);
  child->signal_group(SIGKILL);
  (void)child->wait();
  return std::nullopt;
}

// SIGTERM first, and the child has the whole grace to end by itself; SIGKILL only for a child that
// is still there after it. The signal that ended each child tells which stage did it.
TEST(NodeProcess, TerminatesInTwoStages) {
  struct Case {
    const char* name;
    std::string body;
    bool long_grace;  // ten minutes instead of the node's 3 s, so the child decides when it ends
    platform::ExitStatus ended;
  } cases[] = {
      {"ends on SIGTERM", ": > \"$READY\"; exec sleep 30", false, {std::nullopt, SIGTERM}},
      {"takes its time over SIGTERM",
       "trap ': > \"$READY.term\"; while [ ! -e \"$READY.go\" ]; do sleep 0.05; done; exit 5' TERM; "
       ": > \"$READY\"; while :; do sleep 0.05; done",
       true,
       {5, 0}},
      {"ignores SIGTERM", "trap '' TERM; : > \"$READY\"; while :; do sleep 0.05; done", false, {std::nullopt, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto child = ready_child(dir, c.body);
    ASSERT_TRUE(child);
    std::optional<platform::Child> slot = std::move(child);
    std::thread go;
    if (c.long_grace) {
      // The child may end once it is handling SIGTERM; until then it waits, and is not killed meanwhile.
      go = std::thread([&] {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(dir / "ready.term") && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(10ms);
        dir.write("ready.go", "");
      });
      slot->terminate(10min);
    } else {
      terminate_child_group(*slot);
    }
    if (go.joinable()) go.join();
    const auto ended = slot->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, c.ended.code) << ended->text();
    EXPECT_EQ(ended->signal, c.ended.signal) << ended->text();
    kill_node(slot);
    EXPECT_FALSE(slot);
  }
}

// Once reaped, the status is kept: asking again gives it back, and stopping it neither signals nor
// waits out a grace (ten minutes here, so a stop that waited would never be seen to return).
TEST(NodeProcess, KeepsTheExitStatus) {
  TempDir dir;
  auto child = platform::Child::spawn(node_command(script(dir, "node", "exit 7"), dir.path()));
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait()->code, 7);
  EXPECT_EQ(child->try_wait()->value().code, 7);
  EXPECT_EQ(child->wait()->text(), "exit status: 7");
  auto reaped = std::make_shared<platform::Child>(std::move(*child));
  auto returned = std::make_shared<std::promise<void>>();
  auto done = returned->get_future();
  std::thread([reaped, returned] {
    reaped->terminate(10min);
    returned->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "the stop of a reaped child returns at once";
  EXPECT_EQ((platform::ExitStatus{std::nullopt, SIGKILL}.text()), "signal: 9 (SIGKILL)");
}

// The parent-death signal follows the thread that spawned the child, which is why the run child is
// spawned from the supervisor thread and never from a pool thread.
TEST(NodeProcess, ChildGetsSigtermWhenItsSpawningThreadEnds) {
  TempDir dir;
  std::optional<platform::Child> child;
  std::thread([&] {
    auto command = node_command("/bin/sleep", dir.path());
    command.args = {"30"};
    command.parent_death_signal = true;
    auto c = platform::Child::spawn(command);
    ASSERT_TRUE(c);
    child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(NodeProcess, RunsTheCommandLine) {
  TempDir dir;
  struct Case {
    const char* body;
    std::expected<NodeCliOutput, std::string> expected;
  } cases[] = {
      {"printf '%s|' \"$@\"; echo hidden >&2; exit 4",
       NodeCliOutput{4, "--home|" + (dir / "h").string() + "|workspaces|add|/a b|"}},
      {"printf 'a\\377b\\n'", NodeCliOutput{0,
                                            "a\xEF\xBF\xBD"
                                            "b\n"}},
      {"kill -TERM $$", NodeCliOutput{-1, ""}},
  };
  for (const auto& c : cases) {
    ::setenv("QUVO_NODE_BIN", script(dir, "node", c.body).c_str(), 1);
    const auto got = run_node_cli(dir / "h", {"workspaces", "add", "/a b"});
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.body;
    EXPECT_EQ(got->code, c.expected->code) << c.body;
    EXPECT_EQ(got->stdout_text, c.expected->stdout_text) << c.body;
  }
  ::setenv("QUVO_NODE_BIN", (dir / "absent").c_str(), 1);
  EXPECT_EQ(run_node_cli(dir / "h", {"workspaces", "list"}), std::unexpected(std::string(kNodeMissingText)));
  ::setenv("QUVO_NODE_BIN", dir.path().c_str(), 1);  // a folder is not the program
  EXPECT_EQ(run_node_cli(dir / "h", {"workspaces", "list"}), std::unexpected(std::string(kNodeMissingText)));
  ::unsetenv("QUVO_NODE_BIN");
}

}  // namespace
}  // namespace quvo
