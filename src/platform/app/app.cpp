/*
 * Builds the process's single App and runs its GTK loop. The single-instance check runs before GTK
 * starts, and all windows share one WebKit context whose storage is persistent or ephemeral.
 * Requests to the app scheme are served on a worker and finished on the main thread. Windows are
 * kept in creation order, and losing the last one raises an exit request that the run-event hook
 * may refuse. Both exit and restart run end_loop, which calls the run-event hook and then the exit
 * listeners, before `_exit` or `execv` ends the process.
 */
#include "platform/app/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/app/scheme_response.h"
#include "platform/app/single_instance.h"
#include "platform/app/webview.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/log.h"
#include "platform/base/main_thread_ptr.h"
#include "platform/base/runtime.h"
#include "platform/update/updater.h"

namespace quvo::platform {
namespace {

// Set once by build and never deleted. instance() and the setup callback in run read it.
App* g_app = nullptr;

// Each request is resolved and decompressed on a worker; only the answer goes back to the main thread.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  // The origin comes from the URI of the requesting view; when there is none, kAppOrigin is used.
  auto* app = static_cast<App*>(data);
  std::string url = webkit_uri_scheme_request_get_uri(request);
  std::string origin;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    if (const char* uri = webkit_web_view_get_uri(view)) origin = origin_of(uri);
  if (origin.empty()) origin = std::string(kAppOrigin);
  // The extra reference keeps the request alive while the worker builds the answer; the answer is
  // finished in the main-thread task.
  auto held = main_thread_shared(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  spawn_task([app, held, url = std::move(url), origin = std::move(origin)] {
    Response response = serve_request(app->config().assets, app->config().csp, url, origin);
    post_to_main([held, response = std::move(response)]() mutable {
      finish_scheme_request(held.get(), response.status, response.headers, std::move(response.body));
    });
  });
}

// Ends the process through App::exit with code 0, so SIGTERM and SIGINT still reach the run-event
// hook and the exit listeners.
gboolean on_unix_signal(gpointer data) { static_cast<App*>(data)->exit(0); }

}  // namespace

// The arguments in /proc/self/cmdline are each ended by a NUL byte, so splitting on '\0' gives one
// element per argument. Empty arguments are kept, and the final NUL adds no extra element.
std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

App* App::instance() { return g_app; }

App& App::build(AppConfig config, bool single_instance) {
  mark_main_thread();
  set_platform_log_target(config.log_target);
  auto args = process_arguments();
  // Runs before GTK starts, so a second launch exits without needing a display. `_exit` skips the
  // stdio flush, hence the explicit fflush.
  if (single_instance && !SingleInstance::acquire(config.identifier, args)) {
    std::fflush(stdout);
    _exit(0);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const std::string text = "error while building " + config.product_name + ": cannot open the display";
    std::fprintf(stderr, "%s\n", text.c_str());
    log_error(platform_log_target(), text);
    _exit(101);
  }
  // The name the desktop shows for the program: menus ("Hide ...") and the About window read it.
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  g_app = new App();  // lives until the process ends
  App& app = *g_app;
  app.config_ = std::move(config);
  app.launch_args_ = std::move(args);
  // Kept at build time because restart executes this path.
  app.program_path_ = updater::launched_program();

  // A data_dir gives persistent storage and cache under it; without one, the storage is ephemeral.
  WebKitWebsiteDataManager* manager = nullptr;
  if (!app.config_.data_dir.empty()) {
    std::string base = app.config_.data_dir + "/webview";
    std::string cache = app.config_.data_dir + "/webview-cache";
    manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  const GObjectPtr<WebKitWebsiteDataManager> held_manager(manager);
  app.context_ = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_set_cache_model(app.context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  refuse_downloads(app.context_);
  app.register_schemes();

  if (!app.config_.icon_rgba.empty()) {
    int size = app.config_.icon_size;
    // The pixbuf borrows the bytes of config_ without copying them, and they live as long as
    // g_app. The row stride is size*4 for RGBA, so 32 pixels give 128 bytes per row.
    const GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(app.config_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                              size, size, size * 4, nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  // `app` is *g_app, which is never deleted.
  SingleInstance::listen(
      [&app](const InstanceMessage& message) { app.handle_second_instance(message.args, message.cwd); });
  g_unix_signal_add(SIGTERM, on_unix_signal, &app);
  g_unix_signal_add(SIGINT, on_unix_signal, &app);
  return app;
}

void App::register_schemes() {
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_app_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
}

void App::run(std::function<std::optional<std::string>(App&)> setup) {
  using SetupHook = std::function<std::optional<std::string>(App&)>;
  // The setup hook is boxed on the heap and freed with the idle source. It runs once, at high
  // priority, after gtk_main starts. A returned error prints, logs and ends the process with code
  // 1.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<SetupHook*>(data);
        if (auto error = (*fn)(*g_app)) {
          std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
          log_error(platform_log_target(), "Failed to setup app: " + *error);
          std::fflush(stdout);
          _exit(1);
        }
        return G_SOURCE_REMOVE;
      },
      box(std::move(setup)), free_boxed<SetupHook>);
  gtk_main();
  // Reached only if gtk_main returns. This calls App::exit, not std::exit.
  exit(0);
}

void App::on_run_event(RunEventHook hook) { run_event_hook_ = std::move(hook); }
void App::on_window_event(WindowEventHook hook) { window_event_hook_ = std::move(hook); }
void App::on_second_instance(SecondInstanceHook hook) { second_instance_hook_ = std::move(hook); }
void App::on_view_created(ViewHook hook) { view_hooks_.push_back(std::move(hook)); }
void App::add_window_event_observer(WindowEventHook observer) {
  window_event_observers_.push_back(std::move(observer));
}
void App::on_exit(std::function<void(App&)> listener) { exit_listeners_.push_back(std::move(listener)); }

WebWindow* App::window(std::string_view label) const {
  for (const auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<WebWindow*> App::windows() const {
  std::vector<WebWindow*> out;
  for (const auto& w : windows_) out.push_back(w.get());
  return out;
}

WebWindow* App::window_of_view(WebKitWebView* view) const {
  for (const auto& w : windows_)
    if (w->web_view() == view) return w.get();
  return nullptr;
}

// Labels are unique, so duplicates are refused. View hooks run before start_web_window, which is
// before the page loads.
std::expected<WebWindow*, std::string> App::create_window(const WindowOptions& options) {
  if (window(options.label)) return std::unexpected("a window with the label `" + options.label + "` already exists");
  auto created = make_web_window(*this, options);
  WebWindow* w = created.get();
  windows_.push_back(std::move(created));
  for (auto& hook : view_hooks_) hook(*this, *w);
  start_web_window(*w, options);
  return w;
}

void App::dispatch_window_event(WebWindow& window, WindowEvent& event) {
  if (window_event_hook_) window_event_hook_(*this, window, event);
  for (auto& observer : window_event_observers_) observer(*this, window, event);
}

void App::forget_window(WebWindow* window) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == window; });
  if (it == windows_.end()) return;
  // Destroyed on a later turn of the loop: the event that ended the window may still be using it.
  std::shared_ptr<WebWindow> owned = std::move(*it);
  windows_.erase(it);
  post_to_main([owned]() mutable { owned.reset(); });
  // Without a run-event hook, losing the last window leaves the process running.
  if (windows_.empty() && run_event_hook_) {
    // The last window went away: an exit request without a code, which the program may refuse.
    RunEvent event{RunEventKind::ExitRequested};
    run_event_hook_(*this, event);
    if (!event.prevent_exit) exit(0);
  }
}

void App::handle_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  if (second_instance_hook_) second_instance_hook_(*this, args, cwd);
}

void App::end_loop(int code) {
  if (run_event_hook_) {
    RunEvent request{RunEventKind::ExitRequested, code};
    run_event_hook_(*this, request);  // a request with a code always proceeds
    RunEvent exit{RunEventKind::Exit, code};
    run_event_hook_(*this, exit);
  }
  // Exit listeners run even when no run-event hook is set.
  for (auto& listener : exit_listeners_) listener(*this);
}

void App::exit(int code) {
  end_loop(code);
  std::fflush(stdout);
  std::fflush(stderr);
  // `_exit` skips atexit handlers and static destructors, so the streams are flushed by hand
  // first.
  _exit(code);
}

void App::restart() {
  end_loop(0);
  std::fflush(stdout);
  std::vector<char*> argv;
  // The argv entries point into launch_args_, which stay alive until execv replaces the process.
  // If execv fails, the process ends with code 1.
  for (auto& a : launch_args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The path kept at start, not /proc/self/exe: after an update that names the replaced program.
  ::execv(program_path_.c_str(), argv.data());
  _exit(1);
}

}  // namespace quvo::platform
