// Installing a verified package over the program: an AppImage in place, a Debian package through
// pkexec and the package tool; how the program finds out which it is; and how the update flow tells
// the user.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>

#include "platform/update/root_install.h"
#include "platform/update/updater.h"
#include "support/run_until.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "unit/env_support.h"
#include "update/update.h"
#include "update/update_feed.h"

namespace {

namespace fs = std::filesystem;
using quvo::platform::updater::InstalledPackage;
using quvo::platform::updater::PackageKind;
using quvo::test::file_text;
using quvo::test::TempDir;

// Keeps only the permission bits, including setuid, setgid and sticky, so file-type bits don't
// enter the comparison; a failed stat leaves st zeroed and gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts only the direct entries of dir, not those below it; the tests use it to prove no leftover
// temporary file or staged copy remains.
size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Each mode gets a fresh directory, so the result shows the image's own mode carried over to the
// new bytes rather than a default mode.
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
    // One entry means the temporary file was renamed into place, not left beside the image.
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left";
  }
}

// The child installs and kills itself from before_replace, after the new bytes are written but
// before they replace the image. The parent then checks that the old image is intact.
TEST(UpdateInstall, CrashBeforeTheRenameLeavesTheOldImageWhole) {
  TempDir dir;
  const fs::path image = dir / "app.AppImage";
  // Old and new contents differ in size (100000 against 200000 bytes), so a partial overwrite of
  // the old image would show.
  const std::string old_image = "old image " + std::string(100000, 'o');
  dir.write("app.AppImage", old_image);
  ::chmod(image.c_str(), 0755);
  // fork, so the SIGKILL ends only the child and not the test program.
  const pid_t child = ::fork();
  if (child == 0) {
    quvo::platform::updater::InstallOptions options;
    // SIGKILL cannot be caught, so no cleanup inside install runs after the hook.
    options.before_replace = [] { ::kill(::getpid(), SIGKILL); };
    (void)quvo::platform::updater::install({PackageKind::AppImage, image}, std::string(200000, 'n'), options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit would mean the hook never ran and the test proved nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child died mid-install";
  EXPECT_EQ(file_text(image), old_image);
  EXPECT_EQ(mode_of(image), 0755u);
  // The complete new image is only in the hidden sibling, which a later install replaces anew.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() == image) continue;
    // Anything else left is the hidden sibling named "." + image name + ".update-" plus a suffix.
    EXPECT_TRUE(entry.path().filename().string().starts_with(".app.AppImage.update-"));
  }
  // A later install still succeeds with that sibling present.
  ASSERT_TRUE(quvo::platform::updater::install({PackageKind::AppImage, image}, "newer"));
  EXPECT_EQ(file_text(image), "newer");
}

// A Deb install writes the package into a private folder under TMPDIR and runs pkexec with the
// helper, the package path, the signature and the version. pkexec's exit code and last error text
// are then turned into the message the user sees.
TEST(UpdateInstall, DebianPackageThroughPkexec) {
  TempDir dir;
  ScopedEnv env;
  // A pkexec that records its arguments, the private folder's mode and the package it was given.
  dir.write("bin/pkexec", R"SH(#!/bin/sh
printf '%s\n' "$@" > "$RECORD"
stat -c %a "$(dirname "$2")" >> "$RECORD"
stat -c %a "$2" >> "$RECORD"
cp "$2" "$RECORD.deb"
echo "$FAKE_MESSAGE" >&2
exit "$FAKE_EXIT"
)SH");
  ::chmod((dir / "bin/pkexec").c_str(), 0755);
  env.set("RECORD", (dir / "record").string());
  // TMPDIR points the private folder at a directory the test can inspect and check for emptiness.
  env.set("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  quvo::platform::updater::InstallOptions options;
  options.pkexec = (dir / "bin/pkexec").string();
  // Only passed on as pkexec's first argument; the fake pkexec never runs it.
  options.deb_helper = "/usr/libexec/quvo-ai/quvo-ai-install-update";
  options.signature = "c2lnbmF0dXJl";
  options.version = "1.3.0";
  struct Case {
    const char* exit_code;
    const char* message;
    std::string want;  // empty: installed
  };
  const std::string no_polkit =
      "The update cannot be installed because this computer cannot ask for administrator rights (polkit is missing or "
      "not running).";
  // pkexec's own answers, then the helper's exit codes with what it (or the package tool) wrote last.
  const Case cases[] = {
      {"0", "", ""},
      {"126", "", "The installation was not authorised."},
      {"127", "Error executing command as another user: Not authorized", "The installation was not authorised."},
      {"127", "Error getting authority: Error initializing authority: Could not connect: No such file or directory",
       no_polkit},
      {"127", "Error executing command as another user: No authentication agent found.", no_polkit},
      {"3", "The update package is not signed by this build's release key: signature mismatch.",
       "The update was not installed because the installer refused its package: The update package is not signed by "
       "this build's release key: signature mismatch."},
      {"4", "The package tool /usr/bin/apt-get cannot be started: No such file or directory.",
       "The update cannot be installed because the system's package tool (apt-get) cannot be started."},
      {"5", "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 42 (apt)",
       "The system's package tool could not install the update: Could not get lock /var/lib/dpkg/lock-frontend. It is "
       "held by process 42 (apt)."},
      {"5",
       "E: Packages were downgraded and -y was used without --allow-downgrades.\nN: Download is performed unsandboxed "
       "as root",
       "The update was not installed because a newer version is already installed on this computer; restart the "
       "program to use it."},
      {"9", "", "The update could not be installed (the installer ended with exit status: 9)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exit_code) + " " + c.message);
    env.set("FAKE_EXIT", c.exit_code);
    env.set("FAKE_MESSAGE", c.message);
    // Each case puts its exit code into the package bytes, so the copy pkexec records proves this
    // case's package arrived, not an earlier one.
    const std::string deb = std::string("!<arch>\ndebian-binary ") + c.exit_code;
    const auto installed = quvo::platform::updater::install({PackageKind::Deb, "/usr/bin/quvo-ai"}, deb, options);
    if (c.want.empty()) {
      EXPECT_TRUE(installed) << installed.error();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.want);
    }
    std::istringstream record(file_text(dir / "record"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(record, line);) lines.push_back(line);
    // Four arguments from "$@" plus the folder's and the file's modes make six lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], options.deb_helper) << "root runs the helper, which checks the package itself";
    // The package sits in a fresh "update-" folder directly under TMPDIR.
    EXPECT_TRUE(lines[1].starts_with((dir / "tmp").string() + "/update-")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("/update.deb")) << "apt reads a local file by its .deb name";
    EXPECT_EQ(lines[2], options.signature);
    EXPECT_EQ(lines[3], options.version);
    EXPECT_EQ(lines[4], "700") << "a private folder";
    EXPECT_EQ(lines[5], "600");
    EXPECT_EQ(file_text(dir / "record.deb"), deb);
    // Checked after every case, failures included, so the package is removed on every path.
    EXPECT_EQ(entries_in(dir / "tmp"), 0u) << "the package is removed afterwards";
  }
  // pkexec is only ever its absolute path: one on PATH is not looked for.
  dir.write("path/pkexec", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "path/pkexec").c_str(), 0755);
  // A working pkexec is put first on PATH, so a search of PATH would find it and succeed; the
  // refusal below shows it is not used.
  env.set("PATH", (dir / "path").string() + ":" + std::getenv("PATH"));
  options.pkexec = (dir / "nowhere/pkexec").string();
  const auto missing = quvo::platform::updater::install({PackageKind::Deb, "/usr/bin/quvo-ai"}, "deb", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      "The update cannot be installed because this computer cannot ask for administrator rights (pkexec is missing).");
}

// The root side installs exactly the bytes whose signature it checked, from a copy out of the
// user's reach; a package swapped by another process, a link or a FIFO never reaches the tool.
TEST(UpdateInstall, RootSideInstallsOnlyTheSignedBytes) {
  namespace updater = quvo::platform::updater;
  // The package is signed together with text naming a timestamp and version 1.3.0; the root side
  // verifies it against key.public_key() and compares that version with the announced one.
  quvo::test::SigningKey key;
  TempDir dir;
  const std::string package = "!<arch>\nthe signed package";
  const std::string signature = quvo::test::base64(key.sign(package, "timestamp:1\tversion:1.3.0"));
  // The tool records the path it was given and a copy of what it found there.
  dir.write("tool", "#!/bin/sh\necho \"$1\" > \"$0.path\"\ncp \"$1\" \"$0.got\"\n");
  ::chmod((dir / "tool").c_str(), 0755);
  fs::create_directories(dir / "root");
  const fs::path staging = dir / "root/staging";
  // The tool's command line is the script alone, and the script records the path it received as $1
  // and copies what it found there.
  const updater::RootInstall setup{key.public_key(), {(dir / "tool").string()}, staging, 1u << 20};
  struct Case {
    const char* name;
    std::function<fs::path()> place;  // puts the user's file and answers its path
    std::string version;
    std::string want;  // part of the refusal; empty: installed
  } cases[] = {
      {"the signed package",
       [&] {
         dir.write("user/a.deb", package);
         return dir / "user/a.deb";
       },
       "1.3.0", ""},
      {"swapped for other bytes",
       [&] {
         dir.write("user/b.deb", package + "!");
         return dir / "user/b.deb";
       },
       "1.3.0", "not signed by this build's release key"},
      {"signed for another version",
       [&] {
         dir.write("user/c.deb", package);
         return dir / "user/c.deb";
       },
       "1.4.0", "signed for version 1.3.0 but the update endpoint announced version 1.4.0"},
      {"a link to the package",
       [&] {
         dir.write("user/d.deb", package);
         // The link points at a validly signed file, so its refusal comes from how the path is
         // opened, not from the bytes.
         fs::create_symlink(dir / "user/d.deb", dir / "user/link.deb");
         return dir / "user/link.deb";
       },
       "1.3.0", "Cannot open the update package"},
      {"a FIFO",
       [&] {
         ::mkfifo((dir / "user/fifo.deb").c_str(), 0600);
         return dir / "user/fifo.deb";
       },
       "1.3.0", "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes an earlier case's copy, so a refused case cannot pass on a file left by a success.
    fs::remove(dir / "tool.got");
    // place() runs here, creating the user's file just before the call.
    const auto installed = updater::install_signed_package(c.place(), signature, c.version, setup);
    if (c.want.empty()) {
      ASSERT_TRUE(installed) << installed.error().message;
      // On success the value is the tool's exit status, 0 for this tool.
      EXPECT_EQ(*installed, 0);
      EXPECT_EQ(file_text(dir / "tool.got"), package);
      EXPECT_TRUE(file_text(dir / "tool.path").starts_with(staging.string() + "/")) << "the tool reads the copy";
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().message.find(c.want), std::string::npos) << installed.error().message;
      // helper_exit_code maps every refusal to kHelperRefused, apart from the tool's own codes.
      EXPECT_EQ(updater::helper_exit_code(installed), updater::kHelperRefused);
      EXPECT_FALSE(fs::exists(dir / "tool.got")) << "the tool never ran";
    }
    // Checked in every case, so the staged copy is removed on refusal as well as after the tool
    // ran.
    EXPECT_EQ(entries_in(staging), 0u) << "the copy is removed afterwards";
  }
}

// The package tool runs with a fixed environment of its own (a caller's APT_CONFIG could name a
// command that apt runs as root), and the helper's exit code tells a tool that failed from one that
// could not start, apart from pkexec's own codes.
TEST(UpdateInstall, RootSideToolHasAFixedEnvironmentAndItsOwnExitCodes) {
  namespace updater = quvo::platform::updater;
  quvo::test::SigningKey key;
  TempDir dir;
  ScopedEnv env;
  // APT_CONFIG and a PATH leading to bin are set in the caller; neither may reach the tool.
  env.set("APT_CONFIG", (dir / "evil.conf").string());
  env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  const std::string package = "!<arch>\nsigned";
  dir.write("user/p.deb", package);
  // Signed for 2.0.0, which every case also announces, so only the tool's behaviour varies.
  const std::string signature = quvo::test::base64(key.sign(package, "timestamp:1\tversion:2.0.0"));
  // A fake apt-get that records the whole environment it was given.
  dir.write("bin/apt-get", "#!/bin/sh\n/usr/bin/env > \"$0.env\"\nexit \"${FAKE_EXIT:-0}\"\n");
  ::chmod((dir / "bin/apt-get").c_str(), 0755);
  // Plain text without execute permission cannot be run, so it counts as a tool that did not
  // start.
  dir.write("bin/not-a-program", "text");
  env.set("FAKE_EXIT", "100");  // only a tool that inherits the caller's environment sees it
  struct Case {
    const char* name;
    std::string tool;
    std::vector<std::string> environment;
    int exit_code;
  } cases[] = {
      {"apt-get installs", (dir / "bin/apt-get").string(), {}, 0},
      {"apt-get fails", (dir / "bin/apt-get").string(), {"FAKE_EXIT=100"}, updater::kHelperToolFailed},
      {"no apt-get", (dir / "nowhere/apt-get").string(), {}, updater::kHelperToolDidNotStart},
      {"not a program", (dir / "bin/not-a-program").string(), {}, updater::kHelperToolDidNotStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "bin/apt-get.env");
    // The command is the tool plus "install -y"; each case appends its own assignments to
    // tool_environment.
    updater::RootInstall setup{key.public_key(), {c.tool, "install", "-y"}, dir / "staging", 1u << 20};
    setup.tool_environment.insert(setup.tool_environment.end(), c.environment.begin(), c.environment.end());
    const auto installed = updater::install_signed_package(dir / "user/p.deb", signature, "2.0.0", setup);
    // Expected: 0 on success, kHelperToolFailed when the tool ran and failed,
    // kHelperToolDidNotStart when it could not be run.
    EXPECT_EQ(updater::helper_exit_code(installed), c.exit_code) << (installed ? "" : installed.error().message);
    // No environment file exists when the tool never ran, so these cases end here.
    if (c.exit_code == updater::kHelperToolDidNotStart) {
      EXPECT_NE(installed.error().message.find("cannot be started"), std::string::npos) << installed.error().message;
      continue;
    }
    // Compared by name, then by value, so a failure never prints the rest of this machine's environment.
    std::map<std::string, std::string> seen;
    std::istringstream lines(file_text(dir / "bin/apt-get.env"));
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (line.starts_with("PWD=")) continue;  // the shell's own
      // A line without '=' is kept with an empty value.
      seen[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
    }
    // The fixed three plus the case's own. "apt-get fails" gets FAKE_EXIT=100 only through its
    // extras, so exit 100 proves they arrive while the caller's value does not.
    std::map<std::string, std::string> want = {
        {"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C.UTF-8"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    for (const auto& assignment : c.environment)
      want[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
    std::vector<std::string> seen_names, want_names;
    for (const auto& [name, value] : seen) seen_names.push_back(name);
    for (const auto& [name, value] : want) want_names.push_back(name);
    ASSERT_EQ(seen_names, want_names);
    EXPECT_TRUE(seen == want);
  }
}

// A helper killed while the package tool runs leaves its staged copy behind; the next run removes it
// before staging its own, and leaves nothing either.
TEST(UpdateInstall, RootSideRemovesWhatAKilledRunLeft) {
  namespace updater = quvo::platform::updater;
  quvo::test::SigningKey key;
  TempDir dir;
  const std::string package = "!<arch>\nsigned";
  dir.write("user/p.deb", package);
  const std::string signature = quvo::test::base64(key.sign(package, "timestamp:1\tversion:2.0.0"));
  // The killer sends SIGKILL to its parent, the process running install_signed_package, while that
  // run's staged copy still exists.
  dir.write("killer", "#!/bin/sh\nkill -KILL $PPID\n");
  dir.write("tool", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "killer").c_str(), 0755);
  ::chmod((dir / "tool").c_str(), 0755);
  const fs::path staging = dir / "staging";
  // fork, so the kill ends only the child.
  const pid_t child = ::fork();
  if (child == 0) {
    (void)updater::install_signed_package(dir / "user/p.deb", signature, "2.0.0",
                                          {key.public_key(), {(dir / "killer").string()}, staging, 1u << 20});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the helper was killed mid-install";
  ASSERT_EQ(entries_in(staging), 1u) << "its staged copy is left";
  // A second run with a harmless tool and the same staging folder.
  const auto installed = updater::install_signed_package(
      dir / "user/p.deb", signature, "2.0.0", {key.public_key(), {(dir / "tool").string()}, staging, 1u << 20});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, 0);
  // Zero entries: the killed run's copy was removed as well as this run's own.
  EXPECT_EQ(entries_in(staging), 0u);
}

// own_appimage decides from the program path, APPIMAGE, APPDIR and a mountinfo file whether the
// program runs from its own AppImage mount. detect_installed_package then gives Deb when
// dpkg-query lists the program among the named package's files, AppImage when own_appimage found
// one, and nothing otherwise.
TEST(UpdateInstall, WhichPackageThisProgramCameFrom) {
  TempDir dir;
  dir.write("Quvo.AppImage", "image");
  // dpkg's query tool as it answers for the installed package, and for any other.
  dir.write("dpkg-query",
            "#!/bin/sh\n[ \"$1 $2\" = \"-L quvo-ai\" ] || exit 1\n"
            "printf '/.\\n/usr\\n/usr/bin\\n/usr/bin/quvo-ai\\n/usr/bin/quvo-node\\n'\n");
  // Owner bits only, enough for the test user to run the script.
  fs::permissions(dir / "dpkg-query", fs::perms::owner_all);
  // The AppImage's own FUSE mount, one with a space in its name, and the mount of another AppImage.
  dir.write("mountinfo",
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "90 22 0:50 / /tmp/.mount_QuvoAb rw,nosuid,nodev shared:60 - fuse.Quvo.AppImage Quvo.AppImage ro\n"
            "91 22 0:51 / /tmp/.mount_Quvo\\040Cd rw,nosuid,nodev shared:61 - fuse.Quvo.AppImage Quvo.AppImage ro\n"
            "92 22 0:52 / /tmp/.mount_Termin rw,nosuid,nodev shared:62 - fuse.Term.AppImage Term.AppImage ro\n"
            "93 22 8:17 / /media/usb rw,nosuid shared:63 - vfat /dev/sdb1 rw\n");
  const std::string image = (dir / "Quvo.AppImage").string();
  struct Case {
    const char* what;
    fs::path program;
    const char* appimage;
    const char* appdir;
    std::optional<PackageKind> want;
  };
  // The program must lie under a FUSE mount of this image, APPDIR must match the mount point
  // exactly (a trailing slash allowed, a mere prefix not), and APPIMAGE must be absolute and name
  // an existing file. The space case needs the mountinfo escape \040 read as a space.
  const Case cases[] = {
      {"inside its own mount", "/tmp/.mount_QuvoAb/usr/bin/quvo-ai", image.c_str(), "/tmp/.mount_QuvoAb/",
       PackageKind::AppImage},
      {"a mount with a space", "/tmp/.mount_Quvo Cd/usr/bin/quvo-ai", image.c_str(), "/tmp/.mount_Quvo Cd",
       PackageKind::AppImage},
      {"variables inherited from another AppImage", "/opt/x/quvo-ai", image.c_str(), "/tmp/.mount_Termin",
       std::nullopt},
      {"inherited, and the program is packaged", "/usr/bin/quvo-ai", image.c_str(), "/tmp/.mount_Termin",
       PackageKind::Deb},
      {"a packaged program wins over a matching AppImage", "/usr/bin/quvo-ai", image.c_str(), "/", PackageKind::Deb},
      {"APPDIR that is no mount", "/tmp/x/usr/bin/quvo-ai", image.c_str(), "/tmp/x", std::nullopt},
      {"APPDIR=/ holds every program", "/opt/x/quvo-ai", image.c_str(), "/", std::nullopt},
      {"a disk's mount holding the program", "/media/usb/quvo-ai", image.c_str(), "/media/usb", std::nullopt},
      {"another AppImage's mount holding the program", "/tmp/.mount_Termin/quvo-ai", image.c_str(),
       "/tmp/.mount_Termin", std::nullopt},
      {"a mount whose name only begins like APPDIR", "/tmp/.mount_QuvoAbc/quvo-ai", image.c_str(), "/tmp/.mount_QuvoAb",
       std::nullopt},
      {"no APPDIR", "/tmp/.mount_QuvoAb/usr/bin/quvo-ai", image.c_str(), nullptr, std::nullopt},
      {"APPIMAGE not absolute", "/tmp/.mount_QuvoAb/quvo-ai", "Quvo.AppImage", "/tmp/.mount_QuvoAb", std::nullopt},
      {"APPIMAGE naming nothing", "/tmp/.mount_QuvoAb/quvo-ai", "/nonexistent/Q.AppImage", "/tmp/.mount_QuvoAb",
       std::nullopt},
      {"the packaged program", "/usr/bin/quvo-ai", nullptr, nullptr, PackageKind::Deb},
      {"a build tree", "/home/me/quvo/build/quvo-ai", nullptr, nullptr, std::nullopt},
  };
  namespace updater = quvo::platform::updater;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mountinfo path is passed in, so the test's table is read instead of the process's own.
    const auto own = updater::own_appimage(c.program, c.appimage, c.appdir, dir / "mountinfo");
    const auto found = updater::detect_installed_package(c.program, "quvo-ai", own, (dir / "dpkg-query").string());
    EXPECT_EQ(found ? std::optional(found->kind) : std::nullopt, c.want);
    if (found && found->kind == PackageKind::AppImage) {
      // The path reported is the APPIMAGE file, not the mount it runs from.
      EXPECT_EQ(found->path, image);
    }
  }
  // This test program runs from the build tree, where nothing can be installed.
  const auto refused = quvo::install_over_this_program({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Updates are not set up in this build.");
}

// Asking dpkg how the program was installed starts a program that may take long: it is asked once,
// on a thread of its own, and a caller that only wants to know whether updates are offered (the main
// thread) is answered at once meanwhile.
TEST(UpdateInstall, HowItWasInstalledIsLearnedOnceWithoutWaiting) {
  namespace updater = quvo::platform::updater;
  TempDir dir;
  // dpkg-query's read on this FIFO blocks until a writer opens and closes the other end.
  ASSERT_EQ(::mkfifo((dir / "dpkg-query.go").c_str(), 0600), 0);
  // A dpkg-query that notes each run, then answers only once the test lets it go.
  dir.write("dpkg-query",
            "#!/bin/sh\necho run >> \"$0.runs\"\nread go < \"$0.go\" 2>/dev/null\n"
            "printf '/usr/bin/quvo-ai\\n'\n");
  ::chmod((dir / "dpkg-query").c_str(), 0755);
  // known() answers an empty optional while detection is still running, then its result; wait()
  // blocks for that result.
  updater::InstallationProbe probe([&] {
    return updater::detect_installed_package("/usr/bin/quvo-ai", "quvo-ai", std::nullopt,
                                             (dir / "dpkg-query").string());
  });
  // Run where it could hang, so that a fault fails the test rather than holding it.
  auto first = std::async(std::launch::async, [&] { return probe.known(); });
  // If known() blocked on dpkg-query, this times out and fails instead of holding the test.
  const bool answered = first.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opening the FIFO's other end (once dpkg-query waits on it) and closing it lets dpkg-query go on.
  const auto let_go = [&] {
    return quvo::test::run_until(
        [&] {
          const int w = ::open((dir / "dpkg-query.go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (w >= 0) ::close(w);
          return w >= 0;
        },
        std::chrono::seconds(20));
  };
  // Releases dpkg-query before failing: the std::async future blocks in its destructor, so a stuck
  // known() would otherwise hang the test.
  if (!answered) let_go();
  ASSERT_TRUE(answered) << "the caller waited for dpkg";
  EXPECT_FALSE(first.get()) << "not known while dpkg runs";
  ASSERT_TRUE(let_go());
  ASSERT_TRUE(quvo::test::run_until([&] { return probe.known().has_value(); }));
  const auto known = probe.known();
  // The outer optional says detection finished, the inner one that a package was found.
  ASSERT_TRUE(*known);
  EXPECT_EQ((*known)->kind, PackageKind::Deb);
  EXPECT_EQ(probe.wait()->kind, PackageKind::Deb);
  // A single "run" line proves every known() call and wait() shared one dpkg-query run.
  EXPECT_EQ(file_text(dir / "dpkg-query.runs"), "run\n") << "asked once";
}

// pkexec shows the helper's own action and message: the package's polkit action names the helper by
// the very path the program runs it as.
TEST(UpdateInstall, PolkitActionNamesTheHelper) {
  const std::string policy = file_text(fs::path(QUVO_BINARY_DIR) / "packaging/dev.morlu.desktop.install-update.policy");
  struct Seen {
    std::string element, key;
    std::map<std::string, std::string> found;
  } seen;
  // Collects the action's id, each annotate text under its key attribute, and the message and
  // allow_active texts.
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values,
                            gpointer data, GError**) {
    auto* s = static_cast<Seen*>(data);
    s->element = element;
    s->key.clear();
    for (int i = 0; names[i]; ++i) {
      if (std::string_view(names[i]) == "key") s->key = values[i];
      if (std::string_view(element) == "action" && std::string_view(names[i]) == "id") s->found["action"] = values[i];
    }
  };
  parser.text = [](GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    auto* s = static_cast<Seen*>(data);
    const std::string value(text, length);
    // Appends, because GMarkup may deliver one element's text in several pieces.
    if (s->element == "annotate") s->found[s->key] += value;
    else if (s->element == "message" || s->element == "allow_active") s->found[s->element] += value;
  };
  parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
    // Clearing the element keeps text between elements from being credited to the one just closed.
    static_cast<Seen*>(data)->element.clear();
  };
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_IGNORE_QUALIFIED, &seen, nullptr);
  GError* error = nullptr;
  const bool parsed =
      g_markup_parse_context_parse(context, policy.data(), static_cast<gssize>(policy.size()), &error) &&
      g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  ASSERT_TRUE(parsed) << (error ? error->message : "");
  EXPECT_EQ(seen.found["action"], "dev.morlu.desktop.install-update");
  // The exec.path annotation must equal the helper path built into the program.
  EXPECT_EQ(seen.found["org.freedesktop.policykit.exec.path"], QUVO_INSTALL_UPDATE_HELPER);
  EXPECT_EQ(seen.found["message"], "Authentication is required to install the Quvo AI update.");
  EXPECT_EQ(seen.found["allow_active"], "auth_admin");
}

// UpdateReports holds a notify callback taking a title and body, and an update-available callback
// taking the version.
TEST(UpdateReports, WhatTheUserIsTold) {
  std::vector<std::string> said;
  const quvo::UpdateReports reports{
      [&](const std::string& title, const std::string& body) { said.push_back("notify: " + title + " / " + body); },
      [&](const std::string& version) { said.push_back("update-available: " + version); }};
  const auto found = [](const char* v) { return quvo::CheckOutcome(quvo::UpdateInfo{v, std::nullopt}); };
  const quvo::CheckOutcome nothing(std::nullopt), failed(std::unexpect, quvo::CheckError::failed("network down"));

  // The update thread: one notification per version, the event every time, failures only logged.
  std::optional<std::string> last;
  // last holds the version last notified. A repeated 1.3.0 gives only the event, and a failure or
  // no update adds no line. 1.3.0 after 1.4.0 notifies again because it differs from the
  // remembered 1.4.0.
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
  const quvo::CheckOutcome running(
      std::unexpect, quvo::CheckError{quvo::CheckError::Kind::AlreadyRunning, quvo::kUpdateCheckRunningText});
  // Every menu outcome is reported: no update as "up to date" with the current 1.2.0, a failure as
  // a generic notice, a found version only as the event, and AlreadyRunning with its own notice.
  for (const auto& outcome : {nothing, failed, found("2.0.0"), running})
    quvo::report_menu_check(outcome, "1.2.0", reports);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "notify: Quvo AI is up to date / You have the latest version (1.2.0).",
                      "notify: Couldn\u2019t check for updates / Try again later, or download the latest Quvo AI "
                      "from morlu.ai.",
                      "update-available: 2.0.0",
                      "notify: Quvo AI is checking for updates / The check that is already running will tell you "
                      "what it finds.",
                  }));
}

}  // namespace
