#include "platform/desktop/notifications.h"

#include <libnotify/notify.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/gobject_ptr.h"
#include "platform/base/log.h"
#include "platform/base/utf8.h"

namespace quvo::platform {
namespace {

// A notification still waiting this long behind a server that hangs is dropped rather than shown late.
constexpr auto kStale = std::chrono::seconds(10);

std::string bus_text(std::string_view text);

struct Shared {
  std::mutex mutex;
  std::string app_name = "notifications";
  std::function<void(const NotificationAction&)> handler;
  NotificationClock clock = std::chrono::steady_clock::now;
};
Shared& shared() {
  static Shared* s = new Shared;  // lives for the process: the thread below may outlive static destruction
  return *s;
}

std::chrono::steady_clock::time_point now() {
  NotificationClock clock;
  {
    std::lock_guard lock(shared().mutex);
    clock = shared().clock;
  }
  return clock();
}

// The answer to one show, filled on the notification thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<void, std::string>> result;
  bool abandoned = false;  // the caller stopped waiting and answered success
};

// What a shown notification needs when the user acts on it.
struct ActionData {
  std::string action;
  Json extra;
};

// The notification thread: its main context, the notifications still on screen, and whether the
// server is answering.
class Worker {
 public:
  static Worker& get() {
    static Worker* w = new Worker;
    return *w;
  }

  void submit(std::function<void()> job) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        box(std::move(job)), free_boxed<std::function<void()>>);
  }

  std::atomic<bool> stalled{false};

  // Notification thread only.
  void show(const NotificationRequest& request, const std::shared_ptr<Pending>& pending,
            std::chrono::steady_clock::time_point asked);

 private:
  Worker() : context_(g_main_context_new()) {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "notifications");
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  bool ensure_ready();
  void follow_server();
  bool body_markup_ = false;
  bool ready_ = false;
  std::optional<std::string> server_;  // the unique bus name body_markup_ was read from
  GMainContext* context_;
  std::map<NotifyNotification*, GObjectPtr<NotifyNotification>> live_;
};

bool Worker::ensure_ready() {
  if (ready_) return true;
  std::string name;
  {
    std::lock_guard lock(shared().mutex);
    name = shared().app_name;
  }
  if (!notify_init(name.c_str())) return false;
  ready_ = true;
  return true;
}

// The server may start after the first notification, or be replaced: its capabilities are read again
// for each new server, and the notifications of the one before, which can no longer be acted on, are
// let go, since the new server numbers its notifications afresh and one of the old ones would answer
// to a new one's action.
void Worker::follow_server() {
  std::optional<std::string> owner;
  if (GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); bus) {
    GVariantPtr reply(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetNameOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (reply) {
      const char* name = nullptr;
      g_variant_get(reply.get(), "(&s)", &name);
      owner = name;
    }
  }
  // Without a server yet, the bus starts one on the first notification; its capabilities are read then.
  if (owner && owner == server_) return;
  if (server_) live_.clear();
  server_ = owner;
  body_markup_ = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") body_markup_ = true;
  g_list_free_full(caps, g_free);
  if (!owner) server_.reset();
}

// D-Bus strings are UTF-8 without NUL: a NUL would cut the text short.
std::string bus_text(std::string_view text) {
  std::string out = utf8_lossy(text);
  for (size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at + 3))
    out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

void Worker::show(const NotificationRequest& request, const std::shared_ptr<Pending>& pending,
                  std::chrono::steady_clock::time_point asked) {
  std::expected<void, std::string> result;
  const bool dropped = now() - asked > kStale;
  if (dropped) {
    // Waited behind a server that did not answer: news this old is no longer news.
    result = std::unexpected(std::string("the notification server did not answer in time"));
  } else if (!ensure_ready()) {
    result = std::unexpected(std::string("the notification service cannot be reached"));
  } else {
    follow_server();
    std::string body;
    if (request.body) {
      body = bus_text(*request.body);
      if (body_markup_) {
        GCharPtr escaped(g_markup_escape_text(body.c_str(), -1));
        body = escaped.get();
      }
    }
    const std::string title = bus_text(request.title);
    GObjectPtr<NotifyNotification> n(
        notify_notification_new(title.c_str(), request.body ? body.c_str() : nullptr, nullptr));
    if (!request.default_action.empty()) {
      notify_notification_add_action(
          n.get(), "default", "Open",
          [](NotifyNotification*, char*, gpointer data) {
            const auto* d = static_cast<const ActionData*>(data);
            std::function<void(const NotificationAction&)> handler;
            {
              std::lock_guard lock(shared().mutex);
              handler = shared().handler;
            }
            if (handler) handler({d->action, d->extra});
          },
          box(ActionData{request.default_action, request.extra}), free_boxed<ActionData>);
    }
    g_signal_connect(n.get(), "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer self) {
                       static_cast<Worker*>(self)->live_.erase(closed);
                     }),
                     this);
    GError* raw = nullptr;
    if (notify_notification_show(n.get(), &raw)) {
      NotifyNotification* key = n.get();
      live_.emplace(key, std::move(n));
    } else {
      GErrorPtr error(raw);
      result = std::unexpected(std::string(error ? error->message : "the notification was not shown"));
    }
  }
  if (!dropped) stalled = false;
  std::lock_guard lock(pending->mutex);
  if (pending->abandoned && !result) log_warn(platform_log_target(), "a notification was not shown: " + result.error());
  pending->result = result;
  pending->cv.notify_all();
}

}  // namespace

void set_notification_app_name(std::string name) {
  std::lock_guard lock(shared().mutex);
  shared().app_name = std::move(name);
}

void on_notification_action(std::function<void(const NotificationAction&)> handler) {
  std::lock_guard lock(shared().mutex);
  shared().handler = std::move(handler);
}

void set_notification_clock(NotificationClock clock) {
  std::lock_guard lock(shared().mutex);
  shared().clock = std::move(clock);
}

std::expected<void, std::string> show_notification(NotificationRequest request, std::chrono::milliseconds wait) {
  Worker& worker = Worker::get();
  auto pending = std::make_shared<Pending>();
  const bool was_stalled = worker.stalled.exchange(true);
  worker.submit(
      [&worker, request = std::move(request), pending, asked = now()] { worker.show(request, pending, asked); });
  std::unique_lock lock(pending->mutex);
  if (!was_stalled && pending->cv.wait_for(lock, wait, [&] { return pending->result.has_value(); }))
    return *pending->result;
  pending->abandoned = true;
  return {};
}

}  // namespace quvo::platform
