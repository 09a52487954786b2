/*
 * Reads monitor rectangles from GDK's default display: the primary monitor's geometry, the work
 * area of the primary or else the first monitor, and every monitor's geometry, each as a
 * ScreenRect.
 */
#include "platform/app/screen.h"

#include <gtk/gtk.h>

namespace quvo::platform {
namespace {

ScreenRect geometry_of(GdkMonitor* monitor) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

}  // namespace

std::optional<ScreenRect> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  return geometry_of(monitor);
}

std::optional<ScreenRect> primary_workarea() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Falls back to monitor 0 when no primary is named, where primary_monitor gives up.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  return ScreenRect{r.x, r.y, r.width, r.height};
}

std::vector<ScreenRect> monitors() {
  std::vector<ScreenRect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(geometry_of(m));
  return out;
}

}  // namespace quvo::platform
