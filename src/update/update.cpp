/*
 * Runs the self-update flow. A single gated routine checks the feed and downloads a newer release
 * into AppState's pending_update, and both the background thread and the menu check go through it.
 * install_pending_update takes that release, fetching it first when it is absent, and hands it to
 * an installer, putting it back on failure. Outcomes reach the user through UpdateReports: notify
 * shows a desktop notification and announce emits "update-available" to the main window. The
 * update gate serializes checks; the installing_update flag serializes installations.
 */
#include "update/update.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "context/context.h"
#include "core/state.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/desktop/notifications.h"
#include "shell/emit.h"
#include "shell/windows.h"
#include "update/update_feed.h"

namespace quvo {

namespace {

// The first check comes 45 s after start; after that, 14,400 s (4 h) pass between the end of one
// check and the start of the next.
constexpr std::chrono::seconds kFirstCheckDelay{45};
constexpr std::chrono::seconds kCheckInterval{14'400};

void log_check_failure(std::string_view target, const std::string& error) {
  if (platform::log_enabled(platform::LogLevel::Info)) platform::log_info(target, "update check failed: " + error);
}

void update_loop(platform::App& app) {
  // A copy that cannot install an update does not check for one.
  if (!installed_package()) return;
  std::this_thread::sleep_for(kFirstCheckDelay);
  // Lives for the whole loop, so each version is notified only once across passes.
  std::optional<std::string> last_notified;
  const UpdateReports reports = app_update_reports(app);
  while (true) {
    report_thread_check(check_and_download_update(app), last_notified, reports);
    std::this_thread::sleep_for(kCheckInterval);
  }
}

}  // namespace

Json to_json(const UpdateInfo& info) {
  Json out = Json::object();
  out["version"] = info.version;
  out["notes"] = info.notes ? Json(*info.notes) : Json();
  return out;
}

CheckOutcome check_and_download_update(AppState& state, const UpdaterSource& source) {
  // A check that finds another running answers at once instead of waiting behind its download:
  // with the release already downloaded when there is one.
  std::unique_lock gate(state.update_gate, std::try_to_lock);
  // try_to_lock never blocks: when another check holds the gate, this answers from pending_update
  // instead.
  if (!gate.owns_lock()) {
    std::lock_guard lock(state.pending_update.mutex);
    if (const auto& pending = state.pending_update.value)
      return UpdateInfo{pending->update.version, pending->update.notes};
    return std::unexpected(CheckError{CheckError::Kind::AlreadyRunning, kUpdateCheckRunningText});
  }
  auto updater = source();
  if (!updater) return std::unexpected(CheckError::failed(updater.error()));
  auto found = updater->check();
  if (!found) return std::unexpected(CheckError::failed(found.error()));
  // The feed answered but offers nothing newer.
  if (!*found) {
    (void)state.pending_update.swap(std::nullopt);  // the feed no longer offers what was pending
    return std::nullopt;
  }
  platform::Release& release = **found;
  UpdateInfo info{release.version, release.notes};
  {
    std::lock_guard lock(state.pending_update.mutex);
    const auto& pending = state.pending_update.value;
    // The same version is already downloaded, so it returns without downloading it again.
    if (pending && pending->update.version == release.version) return info;
  }
  auto bytes = updater->download(release);
  if (!bytes) return std::unexpected(CheckError::failed(bytes.error()));
  (void)state.pending_update.swap(PendingUpdate{std::move(release), std::move(*bytes)});
  return info;
}

CheckOutcome check_and_download_update(platform::App& app) {
  auto state = app.try_state<AppState>();
  if (!state) return std::unexpected(CheckError::failed("the application state is not ready"));
  return check_and_download_update(*state, build_updater);
}

std::expected<void, std::string> install_pending_update(AppState& state, const UpdaterSource& source,
                                                        const Installer& installer) {
  // exchange returns the old flag, so only the call that turns it from false to true goes on.
  if (state.installing_update.exchange(true)) return std::unexpected(std::string(kUpdateInstallRunningText));
  struct Done {
    std::atomic<bool>& flag;
    // Clears the flag on every return path, failures included.
    ~Done() { flag = false; }
  } done{state.installing_update};
  // Taking the release out leaves pending_update empty while the installer runs.
  auto pending = state.pending_update.swap(std::nullopt);
  if (!pending) {
    auto checked = check_and_download_update(state, source);
    if (!checked) return std::unexpected(checked.error().message);
    if (!*checked) return std::unexpected(std::string("Quvo AI is up to date."));
    // Read again because the check stores its download in pending_update instead of returning it.
    pending = state.pending_update.swap(std::nullopt);
    if (!pending) return std::unexpected(std::string("No update is ready."));
  }
  if (auto installed = installer(*pending); !installed) {
    (void)state.pending_update.swap(std::move(pending));  // a retry installs it without downloading again
    return std::unexpected(installed.error());
  }
  return {};
}

std::expected<void, std::string> install_over_this_program(const PendingUpdate& pending) {
  const auto package = installed_package();
  if (!package) return std::unexpected(std::string(kUpdatesNotSetUpText));
  platform::updater::InstallOptions options;
  options.deb_helper = QUVO_INSTALL_UPDATE_HELPER;
  options.signature = pending.update.signature;
  options.version = pending.update.version;
  return platform::updater::install(*package, pending.bytes, options);
}

UpdateReports app_update_reports(platform::App& app) {
  return {[](const std::string& title, const std::string& body) {
            (void)platform::show_notification({title, body});  // a notification that fails is only missed
          },
          [&app](const std::string& version) { emit_to_main(app, "update-available", Json(version)); }};
}

void report_thread_check(const CheckOutcome& outcome, std::optional<std::string>& last_notified,
                         const UpdateReports& reports) {
  // A failure is logged only when Info logging is enabled, and it is never notified.
  if (!outcome) return log_check_failure("quvo_desktop_lib", outcome.error().message);
  if (!*outcome) return;
  const std::string& version = (*outcome)->version;
  // For example, passes that find 1.2.0, 1.2.0 and then 1.3.0 notify twice (1.2.0, then 1.3.0) but
  // announce three times.
  if (last_notified != version) {
    reports.notify("A Quvo AI update is ready", "Restart Quvo AI to use version " + version + ".");
    last_notified = version;
  }
  reports.announce(version);
}

void report_menu_check(const CheckOutcome& outcome, const std::string& version, const UpdateReports& reports) {
  // AlreadyRunning is told apart from other failures so the user is not told the check failed.
  if (!outcome && outcome.error().kind == CheckError::Kind::AlreadyRunning) {
    // Not a failure: the check already under way reports what it finds.
    reports.notify("Quvo AI is checking for updates", "The check that is already running will tell you what it finds.");
  } else if (!outcome) {
    log_check_failure("quvo_desktop_lib::tray", outcome.error().message);
    reports.notify("Couldn\u2019t check for updates",
                   "Try again later, or download the latest Quvo AI from " + std::string(kMakerDomain) + ".");
  } else if (!*outcome) {
    reports.notify("Quvo AI is up to date", "You have the latest version (" + version + ").");
  } else {
    reports.announce((*outcome)->version);
  }
}

void spawn_update_thread(platform::App& app) {
  // Without a production feed no thread is started and no periodic checks run.
  if (!production_update_target()) return;
  try {
    // The thread captures app by reference and is detached, so app must outlive it.
    std::thread([&app] { update_loop(app); }).detach();
  } catch (const std::system_error& e) {
    platform::log_warn("quvo_desktop_lib", std::string("cannot start the update thread: ") + e.what());
  }
}

void start_update_check(platform::App& app) {
  show_main_window(app);
  // The check waits on the gate and the network, so it belongs on the blocking pool.
  platform::spawn_blocking<bool>(
      [&app] {
        // An unknown version shows as empty text in the up-to-date message.
        report_menu_check(check_and_download_update(app), app_version().value_or(""), app_update_reports(app));
        return true;
      },
      [](platform::JobOutcome<bool>) {});
}

}  // namespace quvo
