// write_file_atomic: the temporary name, the final mode, and what is left after each failure.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "platform/base/atomic_write.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quvo::atomic_temp_path;
using quvo::write_file_atomic;

namespace {

using quvo::test::file_text;

// A test's folder, and what it holds, by name.
struct TempDir : quvo::test::TempDir {
  // Sorted entry names of the folder, so a test can assert that only the targets remain and no
  // temporary file is left beside them.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Only the permission bits (07777) are kept, so file-type bits do not spoil a comparison with
// 0600; st is zeroed first, so if stat fails the result is 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// The temporary name replaces only the last extension with ".tmp", the second argument, "-" and
// the counter, so "a.b.c" becomes "a.b.tmp4242-7"; a name with no extension, or a leading-dot
// name, gets it appended instead.
TEST(AtomicWrite, TemporaryNames) {
  const struct {
    const char* target;
    unsigned long long counter;
    const char* temp;
  } cases[] = {
      {"/d/server.json", 0, "/d/server.tmp4242-0"}, {"/d/chat-windows.json", 1, "/d/chat-windows.tmp4242-1"},
      {"/d/notes", 0, "/d/notes.tmp4242-0"},        {"/d/.hidden", 0, "/d/.hidden.tmp4242-0"},
      {"/d/a.b.c", 7, "/d/a.b.tmp4242-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target, 4242, c.counter), fs::path(c.temp)) << c.target;
}

TEST(AtomicWrite, ReplacesTheTargetWithModeOwnerOnly) {
  TempDir dir;
  // Under umask 022 a plain new file would get 0644, so the 0600 results below show the writer
  // sets the mode itself; the old mask is put back before the final check.
  const ::mode_t old_mask = ::umask(022);
  const auto target = dir.path() / "server.json";
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(write_file_atomic(target, "new content"));
  EXPECT_EQ(file_text(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(dir.path() / "empty", ""));
  EXPECT_EQ(file_text(dir.path() / "empty"), "");
  EXPECT_EQ(mode_of(dir.path() / "empty"), 0600u);
  ::umask(old_mask);
  // Only the two targets are in the folder, so no temporary file outlives a write that succeeded.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"empty", "server.json"}));
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // Missing folder: the creation fails.
  auto missing = write_file_atomic(dir.path() / "nowhere" / "x.json", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // The rename fails: the target is a folder that is not empty.
  fs::create_directories(dir.path() / "busy.json" / "inside");
  auto busy = write_file_atomic(dir.path() / "busy.json", "{}");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(fs::is_directory(dir.path() / "busy.json" / "inside"));

  // The write fails half-way (file size limit): the partial temporary file is removed too.
  const auto target = dir.path() / "big.json";
  std::ofstream(target) << "old";
  // SIGXFSZ is ignored so that going past the size limit makes the write fail with file_too_large
  // instead of ending the process; the limit and the handler are restored before any ASSERT can
  // leave the test.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto big = write_file_atomic(target, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), std::errc::file_too_large);
  EXPECT_EQ(file_text(target), "old");

  // Neither the failed rename nor the cut-off write leaves a temporary name behind.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.json", "busy.json"}));
}

// Members keep the order they were inserted in ("b" before "a"), an empty object is written as
// "{}", and the text has no final newline.
TEST(AtomicWrite, PrettyJsonHasTwoSpaceIndentAndNoFinalNewline) {
  TempDir dir;
  quvo::Json v = quvo::Json::object();
  v["b"] = quvo::Json::array({1, "x"});
  v["a"] = quvo::Json::object();
  ASSERT_TRUE(quvo::write_pretty_json(dir.path() / "p.json", v));
  EXPECT_EQ(file_text(dir.path() / "p.json"), "{\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"a\": {}\n}");
}
