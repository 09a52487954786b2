#pragma once
// The application object: one per process. It owns the GTK main loop, the windows with their web
// views (all on one shared web context with a persistent data folder), the embedded-file scheme,
// the single-instance guard, the managed state and the run events.
#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app/embedded_files.h"
#include "platform/base/json.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace quvo::platform {

class App;
class WebWindow;

struct WindowOptions {
  std::string label;
  std::string url;  // a page of the embedded files relative to the origin, e.g. "index.html#quickask"
  std::string title;
  int width = 1100;
  int height = 760;
  std::optional<int> x, y;  // position; centred when absent and `center` is set
  int min_width = 0, min_height = 0;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool file_drop = false;        // native drop handling; off leaves dropped files to the page
  WebWindow* related = nullptr;  // share the web process of this window's view
};

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;        // Focused
  int x = 0, y = 0;            // Moved
  int width = 0, height = 0;   // Resized
  bool prevent_close = false;  // CloseRequested: set to keep the window
};

// A native window showing one web view. Lives until it is closed or destroyed; all calls on the
// main thread.
class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual const std::string& label() const = 0;
  virtual GtkWindow* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual bool has_focus() const = 0;
  virtual void center() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void minimize() = 0;
  // Window-state queries and changes; a window kind without them keeps these defaults.
  virtual bool is_maximized() const { return false; }
  virtual void maximize() {}
  virtual bool is_fullscreen() const { return false; }
  virtual void set_fullscreen(bool) {}
  virtual bool is_decorated() const { return true; }
  virtual void set_decorations(bool) {}
  virtual void close() = 0;    // asks to close: the close-request event may keep the window
  virtual void destroy() = 0;  // closes without asking
  // Outer position and size in screen coordinates.
  virtual void frame(int& x, int& y, int& width, int& height) const = 0;
  virtual void set_frame(int x, int y, int width, int height) = 0;
  virtual void load(const std::string& url) = 0;
  virtual void eval(const std::string& script) = 0;
};

enum class RunEventKind { ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;    // ExitRequested: absent when the request came from the user interface
  bool prevent_exit = false;  // ExitRequested: set to keep running (honoured only without a code)
};

using RunEventHook = std::function<void(App&, RunEvent&)>;
using WindowEventHook = std::function<void(App&, WebWindow&, WindowEvent&)>;
using SecondInstanceHook = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using ViewHook = std::function<void(App&, WebWindow&)>;

struct AppConfig {
  std::string identifier;  // names the single-instance endpoint and the per-user folders
  std::string product_name;
  std::string log_target;  // the target of the framework's own log records
  bool devtools = false;   // the web inspector is available in the windows
  WebClientAssets assets;
  std::string csp;                       // the content security policy of every HTML page
  std::string data_dir;                  // persistent web storage lives in data_dir/"webview"
  std::vector<unsigned char> icon_rgba;  // default window icon, 32 x 32 RGBA
  int icon_size = 32;
};

// The process's arguments, the program name included, as given at launch.
std::vector<std::string> process_arguments();

class App {
 public:
  // The one application of the process, once built.
  static App* instance();

  // Builds the application. With `single_instance`, a second launch hands its arguments to the
  // running instance and this call ends the process with code 0.
  static App& build(AppConfig config, bool single_instance);

  // Runs the event loop; `setup` is called once when the loop is ready. Never returns.
  [[noreturn]] void run(std::function<std::optional<std::string>(App&)> setup);

  // Hooks; set them before `run`.
  void on_run_event(RunEventHook hook);
  void on_window_event(WindowEventHook hook);
  void on_second_instance(SecondInstanceHook hook);
  // Called for every web view created, before its page loads (the command channel uses it).
  void on_view_created(ViewHook hook);
  // Facilities that follow every window event, after the program's own hook.
  void add_window_event_observer(WindowEventHook observer);
  // Called once when the event loop ends, after the run-event hook has seen the exit.
  void on_exit(std::function<void(App&)> listener);

  // Windows, by label. Main thread only.
  WebWindow* window(std::string_view label) const;
  std::vector<WebWindow*> windows() const;  // in creation order
  // The new window, or why there is none (its label is taken).
  std::expected<WebWindow*, std::string> create_window(const WindowOptions& options);
  WebWindow* window_of_view(WebKitWebView* view) const;

  // Managed state: one value per type, registered once, alive until the process ends.
  template <class T>
  void manage(std::shared_ptr<T> value);
  template <class T>
  std::shared_ptr<T> try_state() const;

  // Exits the event loop with `code` (the run-event hook sees the request first) and ends the process.
  [[noreturn]] void exit(int code);
  // Ends the process and starts the program file this process was started from (an AppImage itself,
  // kept at start) again with the same arguments.
  [[noreturn]] void restart();

  const AppConfig& config() const { return config_; }
  WebKitWebContext* web_context() const { return context_; }
  const std::vector<std::string>& launch_args() const { return launch_args_; }

  // Platform internals use these.
  void dispatch_window_event(WebWindow& window, WindowEvent& event);
  void forget_window(WebWindow* window);
  void handle_second_instance(const std::vector<std::string>& args, const std::string& cwd);

 private:
  App() = default;
  void register_schemes();
  void end_loop(int code);

  AppConfig config_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::string> launch_args_;
  std::filesystem::path program_path_;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  RunEventHook run_event_hook_;
  WindowEventHook window_event_hook_;
  SecondInstanceHook second_instance_hook_;
  std::vector<ViewHook> view_hooks_;
  std::vector<WindowEventHook> window_event_observers_;
  std::vector<std::function<void(App&)>> exit_listeners_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

template <class T>
void App::manage(std::shared_ptr<T> value) {
  std::lock_guard lock(state_mutex_);
  states_.emplace(std::type_index(typeid(T)), std::move(value));
}

template <class T>
std::shared_ptr<T> App::try_state() const {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(std::type_index(typeid(T)));
  if (it == states_.end()) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

}  // namespace quvo::platform
