// Ways into the program from the desktop: the deep-link check, the quoting of desktop-entry Exec
// lines, and start at login read back the way the session reads it (GIO launching the entry).
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/desktop/autostart.h"
#include "platform/desktop/deep_link.h"
#include "platform/desktop/desktop_entry.h"
#include "shell/deep_link_handler.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Schemes match without regard to case and come out lower-case while the rest keeps its case; dot
// segments are resolved and spaces percent-encoded before the 8,192-byte limit is applied. The
// prefix is 16 bytes, so 8,176 "a" make exactly 8,192.
TEST(DeepLink, AcceptsOnlyBoundedLinksOfTheTwoSchemesInNormalisedForm) {
  const std::string prefix = "morlu://devices/";
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {"morlu", "morlu://devices", "morlu://devices"},
      {"quvo with query", "quvo:open?chat=1#x", "quvo:open?chat=1#x"},
      {"scheme in capitals comes out lower-case", "MORLU://Devices", "morlu://Devices"},
      {"mixed-case quvo", "QuVo://a/./b/../c", "quvo://a/c"},
      {"spaces percent-encoded", "morlu://x/a b", "morlu://x/a%20b"},
      {"exactly 8192 bytes", prefix + std::string(8192 - prefix.size(), 'a'),
       prefix + std::string(8192 - prefix.size(), 'a')},
      {"8193 bytes", prefix + std::string(8193 - prefix.size(), 'a'), std::nullopt},
      // 8,021 bytes as sent, 24,017 once each space is "%20": the page would get a link over the limit.
      {"over 8192 bytes once normalised", prefix + std::string(4000, ' ') + "a", std::nullopt},
      {"another scheme", "https://morlu.ai/devices", std::nullopt},
      {"scheme as a prefix only", "morlux://devices", std::nullopt},
      {"relative", "devices", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_deep_link(c.input), c.expected) << c.name;
}

TEST(DeepLink, ALaunchLinkIsBoundedLikeAnyOther) {
  const std::string prefix = "morlu://devices/";
  // The second argument is an argument list; its link becomes the current one only if it parses as
  // a deep link.
  platform::configure_deep_links({"morlu"}, {"quvo-ai", prefix + "a"});
  EXPECT_EQ(platform::current_deep_links(), std::vector<std::string>{prefix + "a"});
  for (const std::string& link : {prefix + std::string(8193, 'a'), prefix + std::string(4000, ' ') + "a"}) {
    // Each call replaces the earlier link, so an over-long one leaves the list empty rather than
    // keeping the previous link.
    platform::configure_deep_links({"morlu"}, {"quvo-ai", link});
    EXPECT_TRUE(platform::current_deep_links().empty()) << link.size();
  }
}

// A "%" is always doubled, as desktop entries treat it as the start of a field code. An argument
// with a space is wrapped in double quotes, inside which a quote, "$", "`" and a backslash each
// get a backslash; an empty argument becomes "" so it is not dropped.
TEST(DesktopEntry, ExecArgumentsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"/usr/bin/quvo-ai", "/usr/bin/quvo-ai"},
      {"--minimized", "--minimized"},
      {"/opt/Quvo AI/quvo-ai", "\"/opt/Quvo AI/quvo-ai\""},
      {"/opt/100%/quvo-ai", "/opt/100%%/quvo-ai"},
      {"/opt/a \"b\" $c `d` \\e/x", "\"/opt/a \\\"b\\\" \\$c \\`d\\` \\\\e/x\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::exec_quote(c.input), c.expected) << c.input;
}

// Waits for a file that a launched child writes.
std::string wait_for_file(const fs::path& path) {
  // Polls for up to 500 × 10 ms, five seconds; the extra 50 ms gives the writer time to finish,
  // since the file exists as soon as the shell opens it.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  return test::file_text(path);
}

TEST(Autostart, TheSessionStartsTheProgramFromAnAwkwardPathWithMinimized) {
  test::TempDir dir;
  // A stand-in program that records how it was started, installed where quoting matters.
  const fs::path folder = dir / "Quvo AI 100% a=b \"beta\" $HOME";
  const fs::path program = folder / "quvo-ai";
  fs::create_directories(folder);
  // The script writes its own path and each argument on a line of their own into the file named by
  // QUVO_RECORD, which the launched child inherits from this process.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$QUVO_RECORD\"\n";
  ::chmod(program.c_str(), 0755);
  const fs::path record = dir / "argv";
  ::setenv("QUVO_RECORD", record.c_str(), 1);

  const std::string name = "quvo-test.desktop";
  ASSERT_EQ(platform::autostart_enabled(name), false);
  ASSERT_TRUE(platform::autostart_enable({name, "Quvo AI", program, {"--minimized"}}));
  EXPECT_EQ(platform::autostart_enabled(name), true);
  const fs::path entry = platform::autostart_path(name);
  // The entry must sit in the autostart folder directly under the user's config directory, where
  // sessions look.
  EXPECT_EQ(entry.parent_path().parent_path(), fs::path(g_get_user_config_dir()));

  // Launch it the way a session starts autostart entries.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  // Launched with no files and no launch context; the error text is shown only if GIO set one.
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_object_unref(info);
  // The recorded path must equal the program's path exactly, so "$HOME" was not expanded and "%"
  // was not left doubled.
  EXPECT_EQ(wait_for_file(record), program.string() + "\n--minimized\n");

  ASSERT_TRUE(platform::autostart_disable(name));
  EXPECT_EQ(platform::autostart_enabled(name), false);
  EXPECT_TRUE(platform::autostart_disable(name)) << "disabling twice is not an error";
}

// autostart_enabled answers false for an entry switched off by Hidden or
// X-GNOME-Autostart-enabled, an empty file or one without Exec, and no value at all for text that
// is not a key file.
TEST(Autostart, AnEntrySwitchedOffOrUnreadableIsNotEnabled) {
  const std::string name = "quvo-off.desktop";
  // Creates the autostart folder first and truncates, so each call replaces the whole entry.
  auto put = [&](const std::string& text) {
    fs::create_directories(platform::autostart_path(name).parent_path());
    std::ofstream(platform::autostart_path(name), std::ios::trunc) << text;
  };
  put("[Desktop Entry]\nType=Application\nName=Q\nExec=q\nHidden=true\n");
  EXPECT_EQ(platform::autostart_enabled(name), false);
  put("[Desktop Entry]\nType=Application\nName=Q\nExec=q\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(platform::autostart_enabled(name), false);
  put("");
  EXPECT_EQ(platform::autostart_enabled(name), false) << "an empty file starts nothing";
  put("[Desktop Entry]\nType=Application\nName=Q\n");
  EXPECT_EQ(platform::autostart_enabled(name), false) << "nor an entry without a program";
  put("[Desktop Entry]\nType=Application\nName=Q\nExec=q\n");
  EXPECT_EQ(platform::autostart_enabled(name), true);
  put("not a key file\n");
  EXPECT_FALSE(platform::autostart_enabled(name).has_value()) << "the caller answers false for this";
  // Removes the entry so later runs start without it.
  ASSERT_TRUE(platform::autostart_disable(name));
}

}  // namespace
}  // namespace quvo
