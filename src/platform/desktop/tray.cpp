/*
 * Puts an icon on the desktop's StatusNotifier host by calling libayatana-appindicator3 through
 * pointers looked up at run time. create_tray_icon first asks the session bus for a registered
 * host, then opens the library, starts an Icon and keeps it in a process-wide map under its id,
 * where find_tray_icon looks it up. An Icon writes each distinct image once as a PNG named after
 * its pixels and points the indicator at that name. It rebuilds the whole GTK menu on each
 * set_menu. Separately, when_status_notifier_host_appears watches the bus for a watcher and its
 * host and calls back once through the main loop.
 */
#include "platform/desktop/tray.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <map>
#include <mutex>

#include "platform/base/gobject_ptr.h"

namespace quvo::platform {
namespace {

// The few entry points of libayatana-appindicator3 the icon needs, declared here; the library is
// opened at run time.
struct AppIndicator;
// Plain ints passed as the library's category and status arguments, since the library's header is
// not included here.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// One pointer per library function; each stays null until open_library binds it.
struct Indicator {
  AppIndicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(AppIndicator*, int status) = nullptr;
  void (*set_menu)(AppIndicator*, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(AppIndicator*, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(AppIndicator*, const char* path) = nullptr;
  void (*set_title)(AppIndicator*, const char* title) = nullptr;
  void (*set_secondary_activate_target)(AppIndicator*, GtkWidget* item) = nullptr;
};

std::expected<Indicator, std::string> open_library() {
  // RTLD_NOW resolves every symbol when the library is loaded, and RTLD_LOCAL keeps its symbols
  // out of the process's global namespace.
  void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::unexpected(std::string(dlerror()));
  Indicator f;
  bool all = true;
  auto bind = [&](auto& fn, const char* name) {
    // The cast takes the field's own function-pointer type, so one lambda serves every signature;
    // a single failed lookup leaves `all` false for good.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    all = all && fn;
  };
  bind(f.create, "app_indicator_new");
  bind(f.set_status, "app_indicator_set_status");
  bind(f.set_menu, "app_indicator_set_menu");
  bind(f.set_icon_full, "app_indicator_set_icon_full");
  bind(f.set_icon_theme_path, "app_indicator_set_icon_theme_path");
  bind(f.set_title, "app_indicator_set_title");
  bind(f.set_secondary_activate_target, "app_indicator_set_secondary_activate_target");
  // The icon is started only when every one of the seven functions was found, so no call on a null
  // pointer can happen later.
  if (!all) return std::unexpected(std::string("libayatana-appindicator3 lacks a function the tray uses"));
  return f;  // the library stays open for the life of the process
}

// 64-bit FNV-1a: names the image file after its pixels, so each distinct image is written once and a
// host that caches icons by name never shows a stale one.
std::string image_name(const std::string& id, const RgbaImage& image) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char b : image.pixels) h = (h ^ b) * 1099511628211ull;
  char hex[17];
  // The hash is printed as 16 zero-padded hex digits, so an icon with id "tray" and hash 0xabc
  // becomes "tray-0000000000000abc".
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return id + "-" + hex;
}

std::expected<void, std::string> write_png(const RgbaImage& image, const std::filesystem::path& path) {
  // The pixel buffer must be exactly width × height × 4 bytes: a 2×3 image needs 24 bytes, and 23
  // or 25 are refused before GdkPixbuf reads them.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(std::string("the image has no pixels or a wrong size"));
  // The pixbuf wraps image.pixels without copying them and frees nothing (no destroy function), so
  // the image must outlive the pixbuf, which it does inside this function; the row stride is width
  // × 4 because the rows are packed.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                        image.height, image.width * 4, nullptr, nullptr));
  const auto temp = path.string() + ".tmp";
  GError* raw = nullptr;
  // The file is saved under a ".tmp" name and then renamed, so the host that reads the folder
  // never sees a half-written PNG under the real name.
  if (!gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", &raw, nullptr)) {
    GErrorPtr error(raw);
    return std::unexpected(std::string(error->message));
  }
  std::error_code ec;
  // The non-throwing overload reports a failed rename through `ec` instead of an exception.
  std::filesystem::rename(temp, path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The one TrayIcon implementation. It owns the indicator handle, the current menu and a copy of
// the options whose title it keeps up to date.
class Icon final : public TrayIcon {
 public:
  Icon(Indicator f, TrayOptions options) : f_(f), options_(std::move(options)) {}

  // The order matters: the folder must exist before the first PNG is written, the theme path tells
  // the host where to find icons by name, and the status turns active only after the image and
  // menu are set, so the host never shows an item without them.
  std::expected<void, std::string> start() {
    std::error_code ec;
    std::filesystem::create_directories(options_.icon_dir, ec);
    if (ec) return std::unexpected("cannot create " + options_.icon_dir.string() + ": " + ec.message());
    // The icon name starts empty; set_image supplies the real one right after.
    indicator_ = f_.create(options_.id.c_str(), "", kCategoryApplicationStatus);
    if (!indicator_) return std::unexpected(std::string("the indicator could not be created"));
    f_.set_icon_theme_path(indicator_, options_.icon_dir.c_str());
    f_.set_title(indicator_, options_.title.c_str());
    if (auto set = set_image(options_.image); !set) return set;
    if (auto set = set_menu(options_.menu); !set) return set;
    f_.set_status(indicator_, kStatusActive);
    return {};
  }

  std::expected<void, std::string> set_image(const RgbaImage& image) override {
    const std::string name = image_name(options_.id, image);
    const auto path = options_.icon_dir / (name + ".png");
    std::error_code ec;
    // An image whose hashed name already has a file is not written again. When `exists` fails,
    // `ec` absorbs the error and the image is written anyway.
    if (!std::filesystem::exists(path, ec))
      if (auto written = write_png(image, path); !written) return written;
    f_.set_icon_full(indicator_, name.c_str(), options_.title.c_str());
    // The name is kept so that set_title can resend it with the new description.
    icon_name_ = name;
    return {};
  }

  // The title is also the icon's accessible description, which the host reads with the icon.
  void set_title(const std::string& title) override {
    // The stored title becomes the description that later set_image calls send along with the
    // icon.
    options_.title = title;
    f_.set_title(indicator_, title.c_str());
    // Before any image has been set there is no icon name to pair the description with, so only
    // the title is sent.
    if (!icon_name_.empty()) f_.set_icon_full(indicator_, icon_name_.c_str(), title.c_str());
  }

  std::expected<void, std::string> set_menu(const std::vector<TrayMenuItem>& items) override {
    // g_object_ref_sink turns the menu's floating reference into one that the pointer owns, so the
    // menu lives until it is replaced.
    GObjectPtr<GtkWidget> menu(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    // If several items share the middle-click id, the last one wins.
    GtkWidget* secondary = nullptr;
    for (const auto& item : items) {
      GtkWidget* widget =
          item.is_separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      // A partly built menu is destroyed so that no widgets leak, and the indicator keeps its old
      // menu.
      if (!widget) {
        gtk_widget_destroy(menu.get());
        return std::unexpected("the menu item \"" + item.id + "\" could not be made");
      }
      if (!item.is_separator()) {
        gtk_widget_set_sensitive(widget, item.enabled);
        // The unary + makes the capture-less lambda a plain function pointer for the C signal API.
        // Its data is the widget itself, from which it reads the Icon and the item id set just
        // below.
        g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                auto* self = static_cast<Icon*>(g_object_get_data(G_OBJECT(data), "tray-icon"));
                                const auto* chosen =
                                    static_cast<const std::string*>(g_object_get_data(G_OBJECT(data), "tray-item-id"));
                                // The handler does nothing when either piece of data is missing or
                                // when no on_item callback was given.
                                if (self && chosen && self->options_.on_item) self->options_.on_item(*chosen);
                              }),
                              widget, nullptr, GConnectFlags(0));
        g_object_set_data(G_OBJECT(widget), "tray-icon", this);
        // Each widget owns a heap copy of its item id, which free_boxed releases when the widget's
        // data is dropped, so the id lives exactly as long as the menu item.
        g_object_set_data_full(G_OBJECT(widget), "tray-item-id", box(item.id), free_boxed<std::string>);
        if (item.id == options_.secondary_activate_id) secondary = widget;
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
    }
    // The indicator looks for its middle-click item in the menu it is given; one left in the old menu
    // would lead it up to a menu that is attached nowhere.
    f_.set_secondary_activate_target(indicator_, nullptr);
    f_.set_menu(indicator_, GTK_MENU(menu.get()));
    if (secondary) f_.set_secondary_activate_target(indicator_, secondary);
    // The old menu is destroyed only after the indicator holds the new one, so the indicator never
    // points at a destroyed menu.
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_ = std::move(menu);
    return {};
  }

 private:
  Indicator f_;
  TrayOptions options_;
  AppIndicator* indicator_ = nullptr;
  std::string icon_name_;
  // Holds the menu currently handed to the indicator; set_menu replaces it.
  GObjectPtr<GtkWidget> menu_;
};

// Guards the icon map only. The icons themselves are used from the main thread.
std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Icon>>& icons() {
  // The map is allocated once and never freed, so no icon is destroyed at process exit.
  static auto* m = new std::map<std::string, std::unique_ptr<Icon>>;
  return *m;
}

}  // namespace

// Only PNG is accepted. Any palette or colour type that GdkPixbuf loads at 8 bits per sample comes
// out as tightly packed RGBA rows.
std::expected<RgbaImage, std::string> decode_png(std::span<const unsigned char> bytes) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GError* raw = nullptr;
  if (!loader || !gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw) ||
      !gdk_pixbuf_loader_close(loader.get(), &raw)) {
    // The loader is closed on failure as well, to end its load; with no error text the message
    // falls back to "not a PNG image".
    GErrorPtr error(raw);
    if (loader) gdk_pixbuf_loader_close(loader.get(), nullptr);
    return std::unexpected(std::string(error ? error->message : "not a PNG image"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return std::unexpected(std::string("not an 8-bit image"));
  // Both branches yield an owned reference: one is an added reference to an image that already has
  // alpha, the other a new copy with an alpha channel. FALSE means no colour is made transparent.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                              : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  RgbaImage out;
  out.width = gdk_pixbuf_get_width(rgba.get());
  out.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* data = gdk_pixbuf_read_pixels(rgba.get());
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  // Rows are copied one by one because the row stride may be larger than width × 4; a 3-pixel row
  // uses 12 bytes even when the stride pads it to 16.
  for (int y = 0; y < out.height; ++y)
    out.pixels.insert(out.pixels.end(), data + y * stride, data + y * stride + out.width * 4);
  return out;
}

// Any failure (no bus, no watcher, a time-out after 2 s, a reply that is not a boolean) counts as
// no host.
bool status_notifier_host_present() {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  // NO_AUTO_START keeps the query from starting a watcher through D-Bus activation, so the answer
  // reflects only a watcher that is already running.
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr));
  if (!reply) return false;
  GVariant* raw = nullptr;
  // The property comes boxed in a variant inside the reply tuple; the extracted reference is owned
  // and released by `boxed`.
  g_variant_get(reply.get(), "(v)", &raw);
  GVariantPtr boxed(raw);
  return boxed && g_variant_is_of_type(boxed.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed.get());
}

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// One wait for a host: the watcher's name on the bus, then its host, announced by the property or by
// the watcher's signal. Kept for the life of the process, since a reply may still arrive after it fired.
struct HostWait {
  std::function<void()> on_host;
  // The name watch's id, removed from the idle callback once the wait has fired.
  guint name_watch = 0;
  // The subscription to the watcher's host-registered signal, or 0 while none is active.
  guint signal = 0;
  GDBusConnection* bus = nullptr;  // while the watcher is on it
  bool fired = false;
};

// Idempotent: a host announced by both the signal and the property reply leads to a single on_host
// call.
void fire(HostWait* wait) {
  if (wait->fired) return;
  wait->fired = true;
  if (wait->signal && wait->bus) g_dbus_connection_signal_unsubscribe(wait->bus, wait->signal);
  wait->signal = 0;
  // GLib's name watch is not removed from inside its own handlers.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) {
        auto* done = static_cast<HostWait*>(data);
        // Unwatching here stops further name callbacks. The HostWait itself is never freed.
        g_bus_unwatch_name(done->name_watch);
        done->on_host();
        return G_SOURCE_REMOVE;
      },
      wait, nullptr);
}

// Called when the watcher's name appears on the bus, and again each time it reappears after
// vanishing.
void on_watcher(GDBusConnection* bus, const char*, const char*, gpointer data) {
  auto* wait = static_cast<HostWait*>(data);
  if (wait->fired) return;
  wait->bus = bus;
  // The signal is subscribed at most once per appearance of the watcher; on_watcher_gone clears it
  // so that a returning watcher subscribes again.
  if (!wait->signal)
    wait->signal = g_dbus_connection_signal_subscribe(
        bus, kWatcher, kWatcher, "StatusNotifierHostRegistered", kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
          fire(static_cast<HostWait*>(data));
        },
        wait, nullptr);
  // A watcher that already has its host says so only through its property.
  g_dbus_connection_call(
      bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        // A failed or timed-out property read is ignored; the signal may still announce the host
        // later.
        if (!reply) return;
        GVariant* raw = nullptr;
        g_variant_get(reply.get(), "(v)", &raw);
        GVariantPtr value(raw);
        if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get()))
          fire(static_cast<HostWait*>(data));
      },
      wait);
}

// Drops the signal subscription of a watcher that left the bus but keeps the name watch, so a
// watcher that comes back is followed again.
void on_watcher_gone(GDBusConnection*, const char*, gpointer data) {
  auto* wait = static_cast<HostWait*>(data);
  if (wait->fired) return;
  if (wait->signal && wait->bus) g_dbus_connection_signal_unsubscribe(wait->bus, wait->signal);
  wait->signal = 0;
  wait->bus = nullptr;
}

}  // namespace

void when_status_notifier_host_appears(std::function<void()> on_host) {
  // The HostWait belongs to the name watch and the callbacks, and none of them frees it.
  auto* wait = new HostWait{std::move(on_host)};
  // GLib delivers the name handlers in the calling thread's default main context.
  wait->name_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher,
                                      on_watcher_gone, wait, nullptr);
}

std::expected<TrayIcon*, TrayError> create_tray_icon(TrayOptions options) {
  // A missing host is reported before the library is opened, so a session without a panel never
  // loads the library.
  if (!status_notifier_host_present())
    return std::unexpected(TrayError{TrayError::Kind::NoHost, "the desktop has no status notifier"});
  auto f = open_library();
  if (!f) return std::unexpected(TrayError{TrayError::Kind::NoLibrary, f.error()});
  // The id is copied because `options` is moved into the Icon on the next line.
  const std::string id = options.id;
  auto icon = std::make_unique<Icon>(*f, std::move(options));
  // On failure the new Icon is destroyed here and is never registered.
  if (auto started = icon->start(); !started)
    return std::unexpected(TrayError{TrayError::Kind::Failed, started.error()});
  std::lock_guard lock(g_mutex);
  // Creating an icon with an id already in use replaces and destroys the previous icon.
  auto& slot = icons()[id];
  slot = std::move(icon);
  return slot.get();
}

// Returns a pointer the map still owns; it stays valid until an icon with the same id is created.
TrayIcon* find_tray_icon(const std::string& id) {
  std::lock_guard lock(g_mutex);
  auto it = icons().find(id);
  return it == icons().end() ? nullptr : it->second.get();
}

}  // namespace quvo::platform
