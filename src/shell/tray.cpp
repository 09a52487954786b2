/*
 * Builds the tray icon and keeps its image, tooltip and menu in step with status snapshots and the
 * web client's next event. create_tray tries once at start-up; if no status-notifier host exists,
 * it waits for one. Later updates go through refresh_tray, which does nothing until AppState says
 * the tray is present. g_next_event is the one piece of state shared between set_tray_next,
 * next_event and every menu build.
 */
#include "shell/tray.h"

#include <glib.h>

#include <mutex>

#include "context/generated.h"
#include "core/state.h"
#include "platform/base/log.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/tray.h"

namespace quvo {
namespace {

constexpr const char* kTrayId = "quvo-tray";
constexpr std::string_view kTarget = "quvo_desktop_lib::tray";

// Guards g_next_event. It is never held while refresh_tray runs, because the menu build locks it
// again through next_event.
std::mutex g_next_mutex;
std::optional<NextEvent> g_next_event;  // NEXT_EVENT

std::expected<platform::RgbaImage, std::string> badge_image(Tray state) {
  // The embedded PNG is decoded again for every badge, and a decode error becomes the caller's
  // error.
  auto image = platform::decode_png(generated::tray_png());
  if (!image) return std::unexpected(image.error());
  return draw_tray_badge(*image, state);
}

void note_failure(std::string& last, std::string_view what, const std::expected<void, std::string>& result) {
  // Success sets the remembered text to empty, so a failure that returns after a success is logged
  // again.
  const std::string text = result ? std::string() : std::string(what) + " was not updated: " + result.error();
  if (!text.empty() && text != last) platform::log_warn(kTarget, text);
  last = text;
}

}  // namespace

std::optional<NextEvent> next_event() {
  std::lock_guard lock(g_next_mutex);
  return g_next_event;
}

namespace {

std::expected<void, platform::TrayError> build_tray_icon(platform::App& app) {
  // A default snapshot stands in for the first image, tooltip and menu until a refresh brings the
  // real status.
  const Snapshot initial;
  auto image = badge_image(initial.tray);
  if (!image) return std::unexpected(platform::TrayError{platform::TrayError::Kind::Failed, image.error()});
  platform::TrayOptions options;
  options.id = kTrayId;
  options.title = tray_tooltip(initial);
  options.image = std::move(*image);
  options.menu = tray_menu_model(initial, next_event());
  // Lives under the user's runtime directory, one folder per application identifier.
  options.icon_dir = std::filesystem::path(g_get_user_runtime_dir()) / (app.config().identifier + "-tray");
  // StatusNotifier hosts open the menu on a click; a middle click shows the main window.
  options.secondary_activate_id = "open";
  options.on_item = [&app](const std::string& id) { platform::activate_menu_action(app, id); };
  auto icon = platform::create_tray_icon(std::move(options));
  if (!icon) return std::unexpected(icon.error());
  platform::log_info(kTarget, "tray icon shown on the desktop's status notifier");
  return {};
}

}  // namespace

bool create_tray(platform::App& app) {
  auto built = build_tray_icon(app);
  // Returns false on any failure, even when the icon may still appear later through the host
  // callback.
  if (built) return true;
  platform::log_warn(kTarget, "no tray icon: " + built.error().message);
  // Panels often start after the programs that start at login: the icon comes with the panel.
  if (built.error().kind == platform::TrayError::Kind::NoHost)
    platform::when_status_notifier_host_appears([&app] {
      const auto state = app.try_state<AppState>();
      // Skips building when the tray is already present, so a host that appears more than once
      // does not get a second icon.
      if (!state || state->tray_present) return;
      if (auto late = build_tray_icon(app); !late) {
        platform::log_warn(kTarget, "no tray icon: " + late.error().message);
        return;
      }
      state->tray_present = true;
      // Refreshes straight away, so the late icon shows the cached status instead of the default
      // snapshot it was built with.
      refresh_tray(app, state->status_cache.copy());
    });
  return false;
}

void refresh_tray(platform::App& app, const Snapshot& snapshot) {
  auto state = app.try_state<AppState>();
  if (!state || !state->tray_present) return;
  platform::TrayIcon* icon = platform::find_tray_icon(kTrayId);
  // Present in AppState but not found by id: the refresh does nothing.
  if (!icon) return;
  // A failure keeps the old icon or menu and the next refresh tries again; one that lasts is logged once.
  static std::string icon_failure, menu_failure;
  const auto image = badge_image(snapshot.tray);
  note_failure(icon_failure, "the tray icon",
               image ? icon->set_image(*image) : std::expected<void, std::string>(std::unexpected(image.error())));
  // The tooltip is always set, whether or not the image or menu update failed.
  icon->set_title(tray_tooltip(snapshot));
  note_failure(menu_failure, "the tray menu", icon->set_menu(tray_menu_model(snapshot, next_event())));
}

void set_tray_next(platform::App& app, const std::optional<std::string>& title, const std::optional<std::string>& url) {
  auto next = next_event_from(title, url);
  {
    std::lock_guard lock(g_next_mutex);
    // An unchanged next event returns early and skips the refresh.
    if (next == g_next_event) return;
    g_next_event = std::move(next);
  }
  auto state = app.try_state<AppState>();
  if (!state) return;
  // Refreshes from a copy of the status cache, taken after the lock on the next event has been
  // released.
  refresh_tray(app, state->status_cache.copy());
}

}  // namespace quvo
