/*
 * Turns link texts from the desktop into normalised links for the main page, and registers the
 * program as their handler. Each text passes through parse_deep_link; only a link that passes
 * shows the main window and goes out as "deep-link". install_deep_links wires three sources into
 * that path: the listener for later launches (through on_open_url), the links of the current
 * launch, and a background registration with the desktop. The App must outlive the listener, which
 * keeps a reference to it.
 */
#include "shell/deep_link_handler.h"

#include <filesystem>

#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/desktop/deep_link.h"
#include "platform/net/url.h"
#include "platform/update/updater.h"
#include "shell/windows.h"

namespace quvo {

std::optional<std::string> parse_deep_link(std::string_view text) {
  // The link is refused when it, or its normalised form that the page receives, is over 8192 bytes.
  static_assert(platform::kUrlLengthLimit == 8192);
  // parse_limited gives none for text that does not parse or is over the limit, so both cases fall
  // into the same refusal.
  auto url = platform::Url::parse_limited(text);
  if (!url || (url->scheme() != "morlu" && url->scheme() != "quvo")) return std::nullopt;
  // href is the serialised form, so the page receives the normalised link, not the raw text.
  return url->href();
}

void handle_deep_link(platform::App& app, const std::string& text) {
  auto link = parse_deep_link(text);
  if (!link) {
    platform::log_warn("quvo_desktop_lib", "ignored an unknown deep link");
    return;
  }
  show_main_window(app);
  emit_to_main(app, "deep-link", *link);
}

void on_open_url(platform::App& app, const Json& payload) {
  // The whole payload is checked before any link is handled: one non-string element drops every
  // link in the batch, even the valid ones before it.
  if (!payload.is_array()) return;
  for (const Json& url : payload)
    if (!url.is_string()) return;
  for (const Json& url : payload) handle_deep_link(app, url.get<std::string>());
}

void install_deep_links(platform::App& app) {
  platform::listen_deep_links([&app](const std::vector<std::string>& links) { on_open_url(app, Json(links)); });
  // The listener is installed before the start-up links are read.
  for (const auto& link : platform::current_deep_links()) handle_deep_link(app, link);

  // The AppImage itself, not the executable in its mount, which is gone once the program ends.
  const auto program = platform::updater::launched_program();
  // An empty path leaves the schemes unregistered without a warning.
  if (program.empty()) return;
  platform::SchemeRegistration registration{kDesktopEntryId, kLinkHandlerEntryId, app.config().product_name, "quvo-ai",
                                            program};
  platform::spawn_blocking<std::expected<void, std::string>>(
      [registration] { return platform::register_schemes_with_desktop(registration); },
      [](platform::JobOutcome<std::expected<void, std::string>> outcome) {
        // An error on the outcome means the job itself did not finish; a finished job can still
        // carry the registration's own error text.
        if (!outcome)
          platform::log_warn("quvo_desktop_lib",
                             "links are not registered with the desktop: " + outcome.error().text());
        else if (!*outcome)
          platform::log_warn("quvo_desktop_lib", "links are not registered with the desktop: " + outcome->error());
      });
}

}  // namespace quvo
