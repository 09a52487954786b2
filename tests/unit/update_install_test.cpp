// Installing a verified package over the program: an AppImage in place, a Debian package through
// pkexec and the package tool; how the program finds out which it is; and how the update flow tells
// the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/updater.h"
#include "support/temp_dir.h"
#include "unit/env_support.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using quvo::platform::updater::InstalledPackage;
using quvo::platform::updater::PackageKind;
using quvo::test::file_text;
using quvo::test::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(UpdateInstall, AppImageReplacedInPlaceKeepingItsMode) {
  for (const mode_t mode : {0755, 0700, 0750}) {
    TempDir dir;
    const fs::path image = dir / "Quvo AI.AppImage";
    dir.write("Quvo AI.AppImage", "old image");
    ::chmod(image.c_str(), mode);
    const auto installed = quvo::platform::updater::install({PackageKind::AppImage, image}, "new image, longer");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(file_text(image), "new image, longer");
    EXPECT_EQ(mode_of(image), mode);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left";
  }
}

TEST(UpdateInstall, CrashBeforeTheRenameLeavesTheOldImageWhole) {
  TempDir dir;
  const fs::path image = dir / "app.AppImage";
  const std::string old_image = "old image " + std::string(100000, 'o');
  dir.write("app.AppImage", old_image);
  ::chmod(image.c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    quvo::platform::updater::InstallOptions options;
    options.before_replace = [] { ::kill(::getpid(), SIGKILL); };
    (void)quvo::platform::updater::install({PackageKind::AppImage, image}, std::string(200000, 'n'), options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child died mid-install";
  EXPECT_EQ(file_text(image), old_image);
  EXPECT_EQ(mode_of(image), 0755u);
  // The complete new image is only in the hidden sibling, which a later install replaces anew.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() == image) continue;
    EXPECT_TRUE(entry.path().filename().string().starts_with(".app.AppImage.update-"));
  }
  ASSERT_TRUE(quvo::platform::updater::install({PackageKind::AppImage, image}, "newer"));
  EXPECT_EQ(file_text(image), "newer");
}

TEST(UpdateInstall, DebianPackageThroughPkexec) {
  TempDir dir;
  ScopedEnv env;
  // A pkexec that records its arguments, the private folder's mode and the package it was given.
  dir.write("bin/pkexec", R"SH(#!/bin/sh
printf '%s\n' "$@" > "$RECORD"
for last; do :; done
stat -c %a "$(dirname "$last")" >> "$RECORD"
stat -c %a "$last" >> "$RECORD"
cp "$last" "$RECORD.deb"
echo "E: $FAKE_MESSAGE" >&2
exit "$FAKE_EXIT"
)SH");
  ::chmod((dir / "bin/pkexec").c_str(), 0755);
  env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  env.set("RECORD", (dir / "record").string());
  env.set("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  struct Case {
    const char* exit_code;
    std::string want;  // empty: installed
  };
  const Case cases[] = {
      {"0", ""},
      {"126", "The installation was not authorised."},
      {"100", "The package tool failed (exit status: 100): E: Could not get lock."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    env.set("FAKE_EXIT", c.exit_code);
    env.set("FAKE_MESSAGE", "Could not get lock");
    const std::string deb = std::string("!<arch>\ndebian-binary ") + c.exit_code;
    const auto installed = quvo::platform::updater::install({PackageKind::Deb, "/usr/bin/quvo-ai"}, deb);
    if (c.want.empty()) {
      EXPECT_TRUE(installed) << installed.error();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.want);
    }
    std::istringstream record(file_text(dir / "record"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(record, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y"}));
    EXPECT_TRUE(lines[3].starts_with((dir / "tmp").string() + "/update-")) << lines[3];
    EXPECT_TRUE(lines[3].ends_with("/update.deb")) << "apt reads a local file by its .deb name";
    EXPECT_EQ(lines[4], "700") << "a private folder";
    EXPECT_EQ(lines[5], "600");
    EXPECT_EQ(file_text(dir / "record.deb"), deb);
    EXPECT_EQ(entries_in(dir / "tmp"), 0u) << "the package is removed afterwards";
  }
  env.set("PATH", (dir / "nowhere").string());
  const auto missing = quvo::platform::updater::install({PackageKind::Deb, "/usr/bin/quvo-ai"}, "deb");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Cannot run pkexec")) << missing.error();
}

TEST(UpdateInstall, WhichPackageThisProgramCameFrom) {
  TempDir dir;
  dir.write("Quvo.AppImage", "image");
  dir.write("info/quvo-ai.list", "/.\n/usr\n/usr/bin\n/usr/bin/quvo-ai\n/usr/bin/quvo-node\n");
  // The AppImage's own FUSE mount, one with a space in its name, and the mount of another AppImage.
  dir.write("mountinfo",
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "90 22 0:50 / /tmp/.mount_QuvoAb rw,nosuid,nodev shared:60 - fuse.Quvo.AppImage Quvo.AppImage ro\n"
            "91 22 0:51 / /tmp/.mount_Quvo\\040Cd rw,nosuid,nodev shared:61 - fuse.Quvo.AppImage Quvo.AppImage ro\n"
            "92 22 0:52 / /tmp/.mount_Termin rw,nosuid,nodev shared:62 - fuse.Term.AppImage Term.AppImage ro\n");
  const std::string image = (dir / "Quvo.AppImage").string();
  struct Case {
    const char* what;
    fs::path program;
    const char* appimage;
    const char* appdir;
    std::optional<PackageKind> want;
  };
  const Case cases[] = {
      {"inside its own mount", "/tmp/.mount_QuvoAb/usr/bin/quvo-ai", image.c_str(), "/tmp/.mount_QuvoAb/", PackageKind::AppImage},
      {"a mount with a space", "/tmp/.mount_Quvo Cd/usr/bin/quvo-ai", image.c_str(), "/tmp/.mount_Quvo Cd", PackageKind::AppImage},
      {"variables inherited from another AppImage", "/opt/x/quvo-ai", image.c_str(), "/tmp/.mount_Termin", std::nullopt},
      {"inherited, and the program is packaged", "/usr/bin/quvo-ai", image.c_str(), "/tmp/.mount_Termin", PackageKind::Deb},
      {"a packaged program wins over a matching AppImage", "/usr/bin/quvo-ai", image.c_str(), "/", PackageKind::Deb},
      {"APPDIR that is no mount", "/tmp/x/usr/bin/quvo-ai", image.c_str(), "/tmp/x", std::nullopt},
      {"a mount whose name only begins like APPDIR", "/tmp/.mount_QuvoAbc/quvo-ai", image.c_str(), "/tmp/.mount_QuvoAb", std::nullopt},
      {"no APPDIR", "/tmp/.mount_QuvoAb/usr/bin/quvo-ai", image.c_str(), nullptr, std::nullopt},
      {"APPIMAGE not absolute", "/tmp/.mount_QuvoAb/quvo-ai", "Quvo.AppImage", "/tmp/.mount_QuvoAb", std::nullopt},
      {"APPIMAGE naming nothing", "/tmp/.mount_QuvoAb/quvo-ai", "/nonexistent/Q.AppImage", "/tmp/.mount_QuvoAb", std::nullopt},
      {"the packaged program", "/usr/bin/quvo-ai", nullptr, nullptr, PackageKind::Deb},
      {"a build tree", "/home/me/quvo/build/quvo-ai", nullptr, nullptr, std::nullopt},
  };
  namespace updater = quvo::platform::updater;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto own = updater::own_appimage(c.program, c.appimage, c.appdir, dir / "mountinfo");
    const auto found = updater::detect_installed_package(c.program, "quvo-ai", own, dir / "info");
    EXPECT_EQ(found ? std::optional(found->kind) : std::nullopt, c.want);
    if (found && found->kind == PackageKind::AppImage) {
      EXPECT_EQ(found->path, image);
    }
  }
  // This test program runs from the build tree, where nothing can be installed.
  const auto refused = quvo::install_over_this_program({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Updates are not set up in this build.");
}

TEST(UpdateReports, WhatTheUserIsTold) {
  std::vector<std::string> said;
  const quvo::UpdateReports reports{
      [&](const std::string& title, const std::string& body) { said.push_back("notify: " + title + " / " + body); },
      [&](const std::string& version) { said.push_back("update-available: " + version); }};
  const auto found = [](const char* v) { return quvo::CheckOutcome(quvo::UpdateInfo{v, std::nullopt}); };
  const quvo::CheckOutcome nothing(std::nullopt), failed(std::unexpect, "network down");

  // The update thread: one notification per version, the event every time, failures only logged.
  std::optional<std::string> last;
  for (const auto& outcome : {found("1.3.0"), found("1.3.0"), failed, nothing, found("1.4.0"), found("1.3.0")})
    quvo::report_thread_check(outcome, last, reports);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "notify: A Quvo AI update is ready / Restart Quvo AI to use version 1.3.0.",
                      "update-available: 1.3.0",
                      "update-available: 1.3.0",
                      "notify: A Quvo AI update is ready / Restart Quvo AI to use version 1.4.0.",
                      "update-available: 1.4.0",
                      "notify: A Quvo AI update is ready / Restart Quvo AI to use version 1.3.0.",
                      "update-available: 1.3.0",
                  }));

  // The menus' check.
  said.clear();
  for (const auto& outcome : {nothing, failed, found("2.0.0")}) quvo::report_menu_check(outcome, "1.2.0", reports);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "notify: Quvo AI is up to date / You have the latest version (1.2.0).",
                      "notify: Couldn\u2019t check for updates / Try again later, or download the latest Quvo AI "
                      "from morlu.ai.",
                      "update-available: 2.0.0",
                  }));
}

}  // namespace
