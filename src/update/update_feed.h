#pragma once
// The update feed of this program: the built-in release-signing keys, the feed endpoint for an
// environment, operating system and architecture, and the updater configured for one check.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url.h"
#include "platform/update/updater.h"

namespace quvo {

// The built-in key table: {"staging": ..., "production": ...}, each the Base64 text of a minisign
// public-key file, set when the program is built.
std::string_view updater_pubkeys();
// The base of the update files, "https://" + the maker's domain + "/files/desktop".
std::string_view update_files_base();
// The maker's web domain, named where the user is sent to download the program by hand.
inline constexpr std::string_view kMakerDomain = "morlu.ai";

// "linux" on this build.
std::string_view update_os_name();

struct UpdaterTarget {
  platform::Url endpoint;
  std::string pubkey;
};

// The feed of `env`: none when the key table does not parse, holds no non-empty key for `env`, or
// the endpoint does not parse. The table is read anew on every call.
std::optional<UpdaterTarget> updater_target(std::string_view env, std::string_view os, std::string_view arch);
std::optional<UpdaterTarget> updater_target(std::string_view keys_json, std::string_view files_base,
                                            std::string_view env, std::string_view os, std::string_view arch);

// The target every caller uses: the production feed for x86_64, whatever environment is active.
std::optional<UpdaterTarget> production_update_target();

// How this copy of the program was installed (an AppImage or the "quvo-ai" Debian package); none
// for a build tree. Learned once, on a thread of its own, which the first call of this or of
// updates_offered() starts; this waits for the answer and is never called on the main thread.
std::optional<platform::updater::InstalledPackage> installed_package();

// The build has a production feed and this copy can install what it offers (it runs from an
// AppImage or the Debian package); only then are updates offered, checked and downloaded. Never
// waits: false while how this copy was installed is still being learned.
bool updates_offered();

// A fresh updater for one check: the production target, this program's version and package kind.
// "Updates are not set up in this build." when the build has no production key, or this copy cannot
// install an update (a build tree or a copied program).
std::expected<platform::updater::Updater, std::string> build_updater();

inline constexpr const char* kUpdatesNotSetUpText = "Updates are not set up in this build.";
// The answer of a check that finds another one running and nothing downloaded yet.
inline constexpr const char* kUpdateCheckRunningText =
    "Quvo AI is already checking for updates. Try again in a moment.";

}  // namespace quvo
