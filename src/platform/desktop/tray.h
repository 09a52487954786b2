#pragma once
// A tray icon on the desktop's StatusNotifier host, through libayatana-appindicator3, which is opened
// at run time: the program builds and runs without it. The icon shows an RGBA image (written as a PNG
// into a folder of the caller's choosing, which the host reads), a title the host shows as its
// tooltip, and a menu of plain items. Main thread only.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quvo::platform {

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // width * height * 4 bytes, rows from the top
  bool operator==(const RgbaImage&) const = default;
};

// Decodes a PNG to 8-bit RGBA.
std::expected<RgbaImage, std::string> decode_png(std::span<const unsigned char> bytes);

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;

  static TrayMenuItem item(std::string id, std::string label, bool enabled = true) {
    return {std::move(id), std::move(label), enabled};
  }
  static TrayMenuItem separator() { return {}; }
  bool is_separator() const { return id.empty(); }
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayError {
  enum class Kind { NoHost, NoLibrary, Failed } kind = Kind::Failed;
  std::string message;
};

struct TrayOptions {
  std::string id;  // the StatusNotifier item's id
  std::string title;
  RgbaImage image;
  std::vector<TrayMenuItem> menu;
  std::filesystem::path icon_dir;                      // where the icon images are written (created when missing)
  std::string secondary_activate_id;                   // the item a middle click on the icon chooses; may be empty
  std::function<void(const std::string& id)> on_item;  // a chosen menu item
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_image(const RgbaImage& image) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::expected<void, std::string> set_menu(const std::vector<TrayMenuItem>& menu) = 0;
};

// Whether a StatusNotifier host is on the session bus (a watcher with a registered host).
bool status_notifier_host_present();

// Calls `on_host` once, on the main thread, when a StatusNotifier host comes to the session bus
// after start-up (a panel that starts after the programs it shows, or that restarts). Main thread.
void when_status_notifier_host_appears(std::function<void()> on_host);

// Creates the icon and keeps it under its id for the life of the process. NoHost when the session has
// no StatusNotifier host, NoLibrary when the library cannot be opened.
std::expected<TrayIcon*, TrayError> create_tray_icon(TrayOptions options);

// The icon created under this id, or none.
TrayIcon* find_tray_icon(const std::string& id);

}  // namespace quvo::platform
