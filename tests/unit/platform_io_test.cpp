// The small shared helpers of the platform layer: whole-file reads that cannot hang or overrun, owned
// main-loop callbacks, ASCII text helpers, a child's output read with a cap, sending against a deadline,
// random tokens, and folders for the owner alone.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/base/deadline_io.h"
#include "platform/base/file_read.h"
#include "platform/base/main_loop.h"
#include "platform/base/process.h"
#include "platform/base/random.h"
#include "platform/base/text.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace quvo::platform {
namespace {

using Kind = FileReadError::Kind;

TEST(ReadSmallFile, ReadsRegularFilesAndRefusesTheRest) {
  test::TempDir dir;
  dir.write("small", "abc");
  dir.write("limit", std::string(1000, 'x'));
  dir.write("over", std::string(1001, 'x'));
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "small", dir / "link");

  struct Case {
    const char* name;
    bool no_follow;
    std::optional<std::string> content;
    Kind kind;
  } cases[] = {
      {"small", false, "abc", {}},
      {"limit", false, std::string(1000, 'x'), {}},
      {"over", false, std::nullopt, Kind::TooLarge},
      {"missing", false, std::nullopt, Kind::Missing},
      {"folder", false, std::nullopt, Kind::NotRegular},
      {"fifo", false, std::nullopt, Kind::NotRegular},  // must not wait for a writer
      {"link", false, "abc", {}},
      {"link", true, std::nullopt, Kind::NotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.no_follow ? " (no follow)" : ""));
    auto got = read_small_file(dir / c.name, 1000, c.no_follow);
    if (c.content) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.content);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
}

using test::run_until;

TEST(LoopSource, RunsUntilFalseAndNeverAfterCancel) {
  int ticks = 0;
  auto repeating = add_timeout(std::chrono::milliseconds(1), [&] { return ++ticks < 3; });
  int cancelled_runs = 0;
  auto cancelled = add_idle([&] {
    ++cancelled_runs;
    return false;
  });
  cancelled.cancel();
  EXPECT_TRUE(run_until([&] { return !repeating.active(); }));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(repeating.active());
  EXPECT_EQ(cancelled_runs, 0);

  // A dropped handle ends its source; a detached one runs on its own.
  int dropped_runs = 0, detached_runs = 0;
  {
    auto dropped = add_idle([&] {
      ++dropped_runs;
      return false;
    });
  }
  add_idle([&] {
    ++detached_runs;
    return false;
  }).detach();
  // Idle sources of one priority run in the order they came, so the dropped one would have run first.
  EXPECT_TRUE(run_until([&] { return detached_runs > 0; }));
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_EQ(detached_runs, 1);
}

// A child that writes more than the cap is still read to its end, so it finishes; only the cap is kept.
TEST(RunCaptured, KeepsAtMostTheCapOfTheOutput) {
  struct Case {
    const char* script;
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {"head -c 100 /dev/zero", 1000, 100, false},
      {"head -c 1000 /dev/zero", 1000, 1000, false},
      {"head -c 1001 /dev/zero", 1000, 1000, true},
      {"head -c 50000000 /dev/zero; exit 3", 1u << 20, 1u << 20, true},
  };
  for (const auto& c : cases) {
    for (const bool bounded : {false, true}) {
      auto run = run_captured(Command{"sh", {"-c", c.script}},
                              bounded ? std::optional(std::chrono::milliseconds(60000)) : std::nullopt, c.cap);
      ASSERT_TRUE(run) << c.script;
      EXPECT_EQ(run->out.size(), c.kept) << c.script;
      EXPECT_EQ(run->truncated, c.truncated) << c.script;
      EXPECT_EQ(run->status.code, std::string(c.script).ends_with("exit 3") ? 3 : 0) << c.script;
    }
  }
}

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("MiXeD-09_Ä"), "mixed-09_Ä");
  EXPECT_TRUE(ascii_iequal("Morlu.AI", "morlu.ai"));
  EXPECT_FALSE(ascii_iequal("morlu.ai", "morlu.ai."));
}

// One decoder serves URL paths, hosts and save locations: each relies on malformed sequences and "+"
// passing through unchanged.
TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b%2Fc%2f", "a b/c/"},
      {"%41%4a%4A", "AJJ"},
      {"%zz%4%", "%zz%4%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"%00%ff", std::string_view("\0\xff", 2)},
  };
  for (const auto& [input, decoded] : cases) EXPECT_EQ(percent_decode(input), decoded) << input;
}

TEST(TrimAscii, DropsOnlyTheGivenCharactersAtTheEnds) {
  EXPECT_EQ(trim_ascii(" \t\r\n\v\fa b\t\v\f\r\n "), "a b");
  EXPECT_EQ(trim_ascii(" \r\n "), "");
  EXPECT_EQ(trim_ascii("\vkey \t", " \t\r\n"), "\vkey");
  EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // UTF-8 white space is not ASCII
}

// The host's local API client and the node's answers both send through this: a reader that takes
// nothing ends the send at its deadline, a reader that left gives EPIPE rather than a SIGPIPE.
TEST(SendAll, SendsEverythingOrEndsAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  const std::string big(4 << 20, 'x');  // more than a socket buffer holds
  EXPECT_EQ(send_all(fds[0], big, DeadlineClock::now() + std::chrono::minutes(1)), 0);
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), big.size());

  int idle[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, idle), 0);
  EXPECT_EQ(send_all(idle[0], big, DeadlineClock::now()), EAGAIN);
  ::close(idle[1]);
  EXPECT_EQ(send_all(idle[0], "x", DeadlineClock::now()), EPIPE);
  for (int fd : {fds[0], fds[1], idle[0]}) ::close(fd);
}

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByte) {
  const std::string a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(random_hex(100).size(), 200u);  // no cap on the length
  EXPECT_EQ(random_hex(0), "");
}

}  // namespace
}  // namespace quvo::platform

#include "platform/base/private_folder.h"
#include "platform/base/temp_folder.h"

namespace quvo {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A new folder, one left 0755 by an older version with a readable file in it, and one under missing
// parents all end 0700, with what they held still there; a file in the way is a failure.
TEST(PrivateFolder, CreatesOrNarrowsToTheOwnerAlone) {
  test::TempDir dir;
  dir.write("old/webview/localstorage.db", "kept");
  ::chmod((dir / "old").c_str(), 0755);
  ::chmod((dir / "old/webview").c_str(), 0755);
  ::chmod((dir / "old/webview/localstorage.db").c_str(), 0644);
  dir.write("file", "x");
  for (const char* name : {"new", "old", "old/webview", "a/b/logs"}) {
    ASSERT_TRUE(platform::make_private_folder(dir / name)) << name;
    EXPECT_EQ(mode_of(dir / name), 0700u) << name;
  }
  EXPECT_EQ(platform::read_small_file(dir / "old/webview/localstorage.db", 64).value_or(""), "kept");
  EXPECT_FALSE(platform::make_private_folder(dir / "file"));
}

// The update's root-side program unpacks into this folder: it must be the owner's alone, end with
// everything in it (also after a move), and report why it could not be made.
TEST(TempFolder, PrivateUntilItsOwnerEndsWithEverythingInIt) {
  test::TempDir parent;
  std::filesystem::path made;
  {
    auto folder = platform::TempFolder::make(parent.path(), "work-");
    ASSERT_TRUE(folder);
    made = folder->path();
    EXPECT_EQ(made.parent_path(), parent.path());
    EXPECT_TRUE(made.filename().string().starts_with("work-"));
    EXPECT_EQ(mode_of(made), 0700u);
    std::filesystem::create_directories(*folder / "a/b");
    std::ofstream(*folder / "a/b/file") << "x";
    platform::TempFolder moved = std::move(*folder);
    EXPECT_TRUE(folder->path().empty());
    EXPECT_EQ(moved.path(), made);
    EXPECT_TRUE(std::filesystem::exists(made / "a/b/file"));
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  const auto missing = platform::TempFolder::make(parent / "missing", "work-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace quvo
