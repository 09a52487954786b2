// Links opened with the desktop's default handler: the program started for them runs in a session of
// its own, so a Ctrl-C in the terminal that started this program leaves the browser and its tabs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/opener.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process id, process group and session of a /proc/PID/stat line.
struct Ids {
  long pid = 0, group = 0, session = 0;
};
Ids ids_of(const std::string& stat) {
  Ids ids;
  std::istringstream(stat) >> ids.pid;
  // The fields after the command's parenthesis: state, parent, group, session.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent >> ids.group >> ids.session;
  return ids;
}

TEST(Opener, TheBrowserStartedForALinkRunsInASessionOfItsOwn) {
  // The session's browser: an entry for http and https whose program writes its own /proc stat line.
  const fs::path data = std::getenv("XDG_DATA_HOME"), config = std::getenv("XDG_CONFIG_HOME");
  test::TempDir dir;
  const fs::path out = dir / "browser.stat";
  dir.write("browser", "#!/bin/sh\nread -r line < /proc/$$/stat\necho \"$line\" > " + (dir / "stat.tmp").string() +
                           "\nmv " + (dir / "stat.tmp").string() + " " + out.string() + "\n");
  fs::permissions(dir / "browser", fs::perms::owner_all);
  fs::create_directories(data / "applications");
  {
    std::ofstream entry(data / "applications" / "opener-test-browser.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" << (dir / "browser").string()
          << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  }
  {
    std::ofstream list(config / "mimeapps.list");
    list << "[Default Applications]\nx-scheme-handler/http=opener-test-browser.desktop\n"
            "x-scheme-handler/https=opener-test-browser.desktop\n";
  }

  ASSERT_TRUE(platform::open_uri("https://example.com/a?b=1"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(out)) << "the browser did not start";
  const Ids browser = ids_of(test::file_text(out));
  ASSERT_GT(browser.pid, 0) << test::file_text(out);
  EXPECT_NE(browser.session, ::getsid(0)) << "the browser shares this program's session";
  EXPECT_EQ(browser.session, browser.pid) << "the browser leads a session of its own";
  EXPECT_NE(browser.group, ::getpgrp());
}

}  // namespace
}  // namespace quvo
