#pragma once
// The GTK window with one WebKit view behind platform::WebWindow.
#include <atomic>
#include <string>

#include "platform/app/app.h"

namespace quvo::platform {

// The full address of a page of the embedded files; "index.html" alone (or nothing) is the root.
std::string embedded_page_url(const std::string& page);

// The origin (scheme://host[:port]) of an address; empty when it has none.
std::string origin_of(const std::string& url);

// Makes every download of `context` end before WebKit picks a file for it: no page of the app
// saves through WebKit, so a frame's attachment never lands in a folder unasked. Main thread only.
void refuse_downloads(WebKitWebContext* context);

// Counts of what the windows refused or kept, for diagnostics and tests.
struct PageGuardStats {
  std::atomic<unsigned long> downloads{0};     // downloads refused
  std::atomic<unsigned long> top_moves{0};     // moves of the top frame that no one asked for
  std::atomic<unsigned long> failed_loads{0};  // failed loads outside the app, the app kept
};
PageGuardStats& page_guard_stats();

// Creates the window and its view and starts loading the page. Main thread only.
std::unique_ptr<WebWindow> make_web_window(App& app, const WindowOptions& options);

}  // namespace quvo::platform

namespace quvo::platform {
// Loads the page and shows the window, once the view hooks have run.
void start_web_window(WebWindow& window, const WindowOptions& options);
}  // namespace quvo::platform
