/*
 * Starts a thread that runs `run`, and the constructor waits for that thread to report whether it
 * got the bus name through the atomic flags. `run` builds a private main context, registers the
 * interface object, asks for the name and then blocks in its loop. While the loop runs,
 * `method_call` serves each call and appends each Notify to `shown_` under the mutex, and `shown`
 * hands the test a copy. The destructor quits that loop and joins the thread, which then releases
 * the bus objects in reverse order.
 */
#pragma once
// A desktop notification server on the session bus (org.freedesktop.Notifications) that shows nothing
// and records what it was asked to show. It runs its own thread and main context, so it answers while
// the test's main loop waits for something else.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quvo::test {

class NotificationServer {
 public:
  struct Shown {
    std::string app, title, body;
  };

  NotificationServer() {
    thread_ = std::thread([this] { run(); });
    // The wait gives up after ten seconds without throwing, so a caller must check `ready` before
    // relying on the server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!owned_ && !failed_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~NotificationServer() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // The name is ours on the session bus.
  bool ready() const { return owned_; }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

  void run() {
    GMainContext* context = g_main_context_new();
    // Pushing this context as the thread default makes GDBus dispatch the method calls and the
    // name callbacks to this thread's loop, not to the test's default loop.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // Static, so the vtable outlives the registration; only method calls are handled, with no
    // property getters or setters.
    static const GDBusInterfaceVTable vtable{&NotificationServer::method_call, nullptr, nullptr, {}};
    guint object = 0, name = 0;
    // `this` is the user data that `method_call` and the name callbacks cast back to the server.
    if (bus && info)
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
    // REPLACE takes the name from a running daemon only if that daemon allows it; otherwise the
    // name-lost callback sets `failed_` and ends the constructor's wait.
    if (object)
      name = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->owned_ = true; },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->failed_ = true; },
          this, nullptr);
    // Without a name request the loop never runs, and `failed_` is set at once so the constructor
    // does not wait out its deadline.
    if (name) g_main_loop_run(loop_);
    else failed_ = true;
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (info) g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string m = method;
    if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // "&s" borrows the strings from `params`, which stays valid for this call; `push_back`
      // copies them into the record.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &title);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back({app, title, body});
        // The id is the record count after the push, so the first Notify answers 1 and the third
        // answers 3.
        id = static_cast<guint32>(self->shown_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      // The array must end with nullptr for the "^as" format.
      const gchar* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "quvo", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Atomic because the server thread sets these flags and the constructor's thread reads them.
  std::atomic<bool> owned_{false}, failed_{false};
  // Guards `shown_` between `method_call` on the server thread and `shown` on the test's thread.
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace quvo::test
