#pragma once
// A page of the real web client under test: a value read from it, its route, and a picture of it
// kept in the build tree as a test artefact.
#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "platform/base/json.h"
#include "support/gui_fixture.h"

namespace quvo::test {

// The value of `expression` in the page: a string as it is, anything else as JSON text, or "error: "
// and the page's message.
inline std::string page(platform::WebWindow& w, const std::string& expression) {
  auto v = eval_js(w, expression, 5s);
  if (!v) return "error: " + v.error();
  Json j = Json::parse(*v, nullptr, false);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

inline bool route_is(platform::WebWindow& w, const std::string& route) {
  return page(w, "document.documentElement.dataset.route ?? ''") == route;
}

// The client has drawn its application frame.
inline bool app_frame(platform::WebWindow& w) {
  return page(w, "document.documentElement.dataset.frame ?? ''") == "app";
}

// The window's visible page as test-artefacts/screenshots/NAME.png in the build tree.
inline void save_snapshot(platform::WebWindow& w, const std::string& name) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      w.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(run_until([&] { return shot.done; }, 10s));
  ASSERT_NE(shot.surface, nullptr) << name;
  const std::filesystem::path dir = std::filesystem::path(QUVO_BINARY_DIR) / "test-artefacts" / "screenshots";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (dir / (name + ".png")).c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

}  // namespace quvo::test
