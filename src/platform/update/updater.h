#pragma once
// The self-updater: reads a release manifest from an https feed, downloads a newer release into
// memory within fixed limits, verifies its minisign signature (and the version it was signed for),
// and installs it over the running program: an AppImage in place, a Debian package through the
// system's package tool.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/update/minisign.h"
#include "platform/update/release_manifest.h"

namespace quvo::platform::updater {

enum class PackageKind { AppImage, Deb };

// "appimage" or "deb": the suffix of the kind-specific target name.
std::string_view kind_name(PackageKind kind);

struct InstalledPackage {
  PackageKind kind;
  std::filesystem::path path;  // the AppImage file, or the program file the package installed
};

// The AppImage this program runs from: `appimage` (the APPIMAGE variable) when it names a regular
// file, `appdir` (APPDIR) is that AppImage's own mount in `mountinfo` (a FUSE mount named after the
// file), and `program` lies inside that mount. The variables pass to every program an AppImage starts
// (a terminal, a browser opening a link), and such a program is not inside that AppImage's mount, so
// it never takes it for its own; nor does "/" or any other mount that merely holds the program.
std::optional<std::filesystem::path> own_appimage(const std::filesystem::path& program, const char* appimage,
                                                  const char* appdir,
                                                  const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// How this program was installed: the Debian package `deb_package` when it lists `program` (which
// wins; `dpkg_query` is the program asked, as `dpkg_query -L deb_package`), else the AppImage it runs
// from (`appimage`, from own_appimage). None for anything else, such as a build tree or a copied program.
std::optional<InstalledPackage> detect_installed_package(const std::filesystem::path& program,
                                                         std::string_view deb_package,
                                                         const std::optional<std::filesystem::path>& appimage,
                                                         const std::string& dpkg_query = "dpkg-query");

// How this program was installed, learned once on a thread of its own: asking dpkg starts a program,
// which may take seconds, and a caller on the main thread must never wait for that.
class InstallationProbe {
 public:
  using Learn = std::function<std::optional<InstalledPackage>()>;
  explicit InstallationProbe(Learn learn);

  // Starts learning unless that has begun; never waits.
  void start();
  // The answer once it is known; none while it is still being learned (which this starts).
  std::optional<std::optional<InstalledPackage>> known();
  // The answer, waiting for it (never on the main thread).
  std::optional<InstalledPackage> wait();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// This process's executable file.
std::filesystem::path executable_path();

// The program file this process was started from, read once at start: its own AppImage (see
// own_appimage) when it runs from one, else the executable itself. A restart runs this path, so it
// runs an installed update rather than the replaced file.
std::filesystem::path launched_program();

// Bounds on every request, so that a slow or stalled server cannot hold a check for ever.
struct Limits {
  std::chrono::milliseconds manifest_timeout{30'000};  // the whole manifest request
  size_t max_manifest = 1u << 20;
  std::chrono::milliseconds connect_timeout{30'000};
  size_t stall_bytes_per_second = 1024;  // a download slower than this for `stall_time` fails
  std::chrono::seconds stall_time{60};
  std::chrono::milliseconds download_timeout{30 * 60'000};  // the whole download
  // From this long in, a manifest or package that cannot arrive in its time at the rate of the last
  // `rate_window` fails; one without an announced length is judged as if it were as long as its cap.
  std::chrono::milliseconds judge_rate_after{10'000};
  std::chrono::milliseconds rate_window{20'000};
  size_t max_package = 256u << 20;
};

struct Config {
  std::vector<std::string> endpoints;  // https URLs of the manifest, tried in order
  std::string pubkey;                  // the standard Base64 text of a minisign public-key file
  bool require_signed_version = true;  // the trusted comment must carry "version:" equal to the manifest's
  std::string current_version;         // a semantic version; only newer releases are offered
  std::string target;                  // e.g. "linux-x86_64"
  std::optional<PackageKind> kind;     // looked up first as target + "-" + kind name
  Limits limits;
  std::string ca_file;  // a PEM bundle trusted besides the system's roots
};

class Updater {
 public:
  // Refuses an empty endpoint list, an endpoint that is not https and a key that cannot be read.
  static std::expected<Updater, std::string> build(Config config);

  // None for a 204 answer or a release that is not newer than the running version.
  std::expected<std::optional<Release>, std::string> check() const;

  // The whole package, once its signature and signed version hold.
  std::expected<std::string, std::string> download(const Release& release) const;

  // Verifies downloaded bytes against the release's signature; the download does this itself.
  std::expected<void, std::string> verify(const Release& release, std::string_view bytes) const;

  const Config& config() const { return config_; }

 private:
  Updater(Config config, minisign::PublicKey key) : config_(std::move(config)), key_(key) {}
  // The outcome of a signature check, with the signed-version rule applied.
  std::expected<void, std::string> check_verified(const Release& release,
                                                  const std::expected<std::string, std::string>& comment) const;
  Config config_;
  minisign::PublicKey key_;
};

struct InstallOptions {
  // A Debian package is handed to `deb_helper` run as root through `pkexec`, with the package's path,
  // the Base64 text of its signature file and the version it was signed for; the helper checks the
  // signature itself before the package tool sees the file (see root_install.h).
  std::string pkexec = "/usr/bin/pkexec";
  std::string deb_helper;
  std::string signature;
  std::string version;
  // Runs after the new AppImage is written beside the old one and before it replaces it.
  std::function<void()> before_replace;
};

// Installs verified package bytes over the installed program. An AppImage is written to a file in
// its own folder with the old file's mode and renamed over it, so the old one stays whole until the
// new one is complete; a Debian package is written to a private folder and installed by the root-side
// helper through pkexec, and removed afterwards.
std::expected<void, std::string> install(const InstalledPackage& package, std::string_view bytes,
                                         const InstallOptions& options = {});

}  // namespace quvo::platform::updater
