#pragma once
// Self-update: the one check-and-download routine behind the update thread, the two commands and
// the menus' "Check for updates", with the pending release it keeps for installation.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/shared_types.h"
#include "platform/app/app.h"
#include "platform/base/json.h"
#include "platform/update/release_manifest.h"
#include "platform/update/updater.h"

namespace quvo {

struct AppState;

// An available update, as update_check answers it.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
};
Json to_json(const UpdateInfo& info);  // {"version", "notes" (null when absent)}

using UpdaterSource = std::function<std::expected<platform::updater::Updater, std::string>()>;
// Why a check answers no release: another check holds the gate with nothing downloaded yet (not a
// failure: that check reports what it finds), or the check failed.
struct CheckError {
  enum class Kind { AlreadyRunning, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // the sentence shown or logged

  static CheckError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const CheckError&) const = default;
};
using CheckOutcome = std::expected<std::optional<UpdateInfo>, CheckError>;
using Installer = std::function<std::expected<void, std::string>(const PendingUpdate&)>;

// Checks the feed under the update gate and downloads a newer release into `pending_update` unless
// that version is already there. None when nothing newer is published, which also drops a pending
// release; a failure leaves the pending release as it was. When another check holds the gate it
// answers at once: the pending release, or an AlreadyRunning error with kUpdateCheckRunningText.
CheckOutcome check_and_download_update(AppState& state, const UpdaterSource& source);
CheckOutcome check_and_download_update(platform::App& app);

// Takes the pending release (checking and downloading first when there is none) and installs it;
// a failed installation puts it back. Does not hold the gate. One installation at a time: a call while
// another runs answers at once with kUpdateInstallRunningText, so the release is neither downloaded
// twice nor asked for twice in two administrator prompts.
std::expected<void, std::string> install_pending_update(AppState& state, const UpdaterSource& source,
                                                        const Installer& installer);
// The installer of this copy of the program; a build tree cannot install.
std::expected<void, std::string> install_over_this_program(const PendingUpdate& pending);

inline constexpr const char* kUpdateInstallRunningText = "Quvo AI is already installing the update.";

// Where the update flow tells the user: a plain notification, and "update-available" with the
// version for the main window.
struct UpdateReports {
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void(const std::string& version)> announce;
};
UpdateReports app_update_reports(platform::App& app);

// One pass of the update thread: a failure is only logged; an update is announced every time and
// notified once per version (the last notified version is remembered in `last_notified`).
void report_thread_check(const CheckOutcome& outcome, std::optional<std::string>& last_notified,
                         const UpdateReports& reports);
// The outcome of "Check for updates" from a menu, where `version` is this program's version.
void report_menu_check(const CheckOutcome& outcome, const std::string& version, const UpdateReports& reports);

// Starts the update thread (first check after 45 s, then 4 h after each check ends) when this build
// has an update feed; otherwise does nothing.
void spawn_update_thread(platform::App& app);

// The menus' and tray's "Check for updates": shows the main window, then checks in the background
// and reports through notifications and "update-available".
void start_update_check(platform::App& app);

}  // namespace quvo
