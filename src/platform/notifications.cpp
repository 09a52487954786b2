/*
 * Shows desktop notifications with an optional default action from one dedicated thread that runs
 * its own GLib main loop. Each caller sends its request to that thread as a job and waits, up to a
 * time limit, for the result through a shared Pending. If the wait times out, or if an earlier job
 * is still unfinished, the caller answers success at once, and a later failure is only logged. The
 * app name and the action handler live in a process-wide Shared under its mutex. The thread reads
 * the name when libnotify starts and reads the handler when the user clicks.
 */
#include "platform/notifications.h"

#include <libnotify/notify.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/gobject_ptr.h"
#include "platform/log.h"

namespace quvo::platform {
namespace {

constexpr std::string_view kTarget = "quvo_desktop_lib";

struct Shared {
  std::mutex mutex;
  std::string app_name = "notifications";
  std::function<void(const NotificationAction&)> handler;
};
Shared& shared() {
  static Shared* s = new Shared;  // lives for the process: the thread below may outlive static destruction
  return *s;
}

// The answer to one show, filled on the notification thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays empty until show stores the outcome; the caller's wait predicate checks exactly this.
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

  // Callable from any thread: GLib runs the job on the thread that owns context_. Returning
  // G_SOURCE_REMOVE runs it only once, after which the free function releases the boxed job.
  void submit(std::function<void()> job) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        box(std::move(job)), free_boxed<std::function<void()>>);
  }

  // Each caller sets this before it submits, and show clears it when it finishes. A caller that
  // finds it already set skips the wait.
  std::atomic<bool> stalled{false};

  // Notification thread only.
  void show(const NotificationRequest& request, const std::shared_ptr<Pending>& pending);

 private:
  // The loop never quits and the Worker is never deleted, so the thread's use of this and context_
  // stays valid for the life of the process.
  Worker() : context_(g_main_context_new()) {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "notifications");
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  bool ensure_ready();
  bool body_markup_ = false;
  bool ready_ = false;
  GMainContext* context_;
  // Holds a reference to each accepted notification until its closed signal. The key is the raw
  // pointer because the closed handler receives only that pointer.
  std::map<NotifyNotification*, GObjectPtr<NotifyNotification>> live_;
};

bool Worker::ensure_ready() {
  // A failed notify_init leaves ready_ false, so the next show tries again; app_name is read only
  // until the first success.
  if (ready_) return true;
  std::string name;
  {
    std::lock_guard lock(shared().mutex);
    name = shared().app_name;
  }
  if (!notify_init(name.c_str())) return false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") body_markup_ = true;
  g_list_free_full(caps, g_free);
  ready_ = true;
  return true;
}

void Worker::show(const NotificationRequest& request, const std::shared_ptr<Pending>& pending) {
  std::expected<void, std::string> result;
  if (!ensure_ready()) {
    result = std::unexpected(std::string("the notification service cannot be reached"));
  } else {
    std::string body;
    if (request.body) {
      if (body_markup_) {
        // The server would parse markup, so the body is escaped to show literally: "a<b" becomes
        // "a&lt;b".
        GCharPtr escaped(g_markup_escape_text(request.body->c_str(), -1));
        body = escaped.get();
      } else {
        body = *request.body;
      }
    }
    GObjectPtr<NotifyNotification> n(
        notify_notification_new(request.title.c_str(), request.body ? body.c_str() : nullptr, nullptr));
    if (!request.default_action.empty()) {
      notify_notification_add_action(
          n.get(), "default", "Open",
          [](NotifyNotification*, char*, gpointer data) {
            const auto* d = static_cast<const ActionData*>(data);
            // The handler is copied under the lock and called after the lock is released, so it
            // may replace itself through on_notification_action without blocking. Because it is
            // read at click time, the handler registered last is the one that runs.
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
      // Only a notification the server accepted is kept; on failure n releases it when it leaves
      // scope.
      live_.emplace(key, std::move(n));
    } else {
      GErrorPtr error(raw);
      result = std::unexpected(std::string(error ? error->message : "the notification was not shown"));
    }
  }
  // Cleared before the answer is stored, so the next caller waits again.
  stalled = false;
  std::lock_guard lock(pending->mutex);
  // When the caller has already answered success, this log is the only record of the failure.
  if (pending->abandoned && !result) log_warn(kTarget, "a notification was not shown: " + result.error());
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

std::expected<void, std::string> show_notification(NotificationRequest request, std::chrono::milliseconds wait) {
  Worker& worker = Worker::get();
  auto pending = std::make_shared<Pending>();
  const bool was_stalled = worker.stalled.exchange(true);
  // The request moves into the job. Pending is shared with the thread, so it outlives a caller
  // that has stopped waiting.
  worker.submit([&worker, request = std::move(request), pending] { worker.show(request, pending); });
  std::unique_lock lock(pending->mutex);
  // For example, a 500 ms wait that ends without a result marks the Pending abandoned and answers
  // success. So does a call made while an earlier job is unfinished.
  if (!was_stalled && pending->cv.wait_for(lock, wait, [&] { return pending->result.has_value(); }))
    return *pending->result;
  pending->abandoned = true;
  return {};
}

}  // namespace quvo::platform
