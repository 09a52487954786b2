// Memory and opening time of chat windows: the host's windows (one shared web process) against a bare
// WebKitGTK program that opens the same windows as plain views (a web process each).
//
// For each program: the main window alone, then three chat windows opened one after another; it
// prints the proportional set size (PSS) of the program and all its child processes with the main
// window alone and with the three chat windows, the cost of each extra window, and the time from the
// open call until the new page reports ready (the host: the page's window_ready call; both: the end
// of the page load), each window opened after a second of quiet. Needs an X display:
//   xvfb-run -a dbus-run-session -- build/bench/windows_bench
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include "bare_scheme.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "platform/app/embedded_files.h"
#include "shell/windows.h"
#include "summary.h"
#include "support/proc.h"
#include "support/run_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kChatWindows = 3;

using quvo::test::run_until;
// Lets the program run quietly for a while.
const auto settle = quvo::test::pump;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// PSS in KiB of this process and all its descendants (web, network and sandbox helper processes).
long tree_pss_kib() {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const pid_t pid : quvo::test::process_ids())
    if (const auto parent = quvo::test::parent_pid(pid)) children[*parent].push_back(pid);
  long total = 0;
  std::vector<pid_t> todo{getpid()};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value;
        total += value;
        break;
      }
      rollup.ignore(1 << 12, '\n');
    }
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return total;
}

// The start of every page load and fetch of a view, reported with the view.
using RequestSeen = std::function<void(WebKitWebView*, const std::string& uri)>;
RequestSeen g_request_seen;
void watch_requests(WebKitWebView* view) {
  g_signal_connect(view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebResource*, WebKitURIRequest* request, gpointer) {
                     if (g_request_seen) g_request_seen(v, webkit_uri_request_get_uri(request));
                   }),
                   nullptr);
}

struct Figures {
  long main_kib = 0, chats_kib = 0;
  std::vector<double> loaded_ms, ready_ms;
};

// ---- the host ----

Figures run_host() {
  using namespace quvo;
  quvo::Context context = generate_context(platform::WebClientAssets(generated::web_client_assets())).value();
  platform::AppConfig config = app_config(context);
  platform::App& app = platform::App::build(std::move(config), false);
  install_command_channel(app, context);
  app.on_window_event(on_window_event);
  app.manage(std::make_shared<AppState>());
  app.on_view_created([](platform::App&, platform::WebWindow& w) { watch_requests(w.web_view()); });

  std::map<WebKitWebView*, bool> ready;
  g_request_seen = [&](WebKitWebView* v, const std::string& uri) {
    if (uri.ends_with("/window_ready")) ready[v] = true;
  };
  show_main_window(app);
  platform::WebWindow* main = app.window("main");
  run_until([&] { return ready[main->web_view()]; });
  settle(2s);
  Figures f;
  f.main_kib = tree_pss_kib();
  for (int i = 1; i <= kChatWindows; ++i) {
    settle(1s);  // each window is opened in a quiet program, as a user would open it
    const auto start = Clock::now();
    auto label = open_chat_window(app, *main, "bench-chat-" + std::to_string(i), std::nullopt);
    if (!label) {
      std::fprintf(stderr, "open_chat_window: %s\n", label.error().c_str());
      std::exit(1);
    }
    WebKitWebView* view = app.window(*label)->web_view();
    run_until([&] { return !webkit_web_view_is_loading(view) || ready[view]; });
    f.loaded_ms.push_back(ms_since(start));
    run_until([&] { return ready[view]; });
    f.ready_ms.push_back(ms_since(start));
  }
  settle(2s);
  f.chats_kib = tree_pss_kib();
  return f;
}

// ---- the bare WebKitGTK program ----

quvo::platform::WebClientAssets g_assets;

void serve(WebKitURISchemeRequest* request, gpointer) { quvo::bench::serve_bare(request, g_assets); }

WebKitWebView* bare_window(WebKitWebContext* context, const std::string& uri, int w, int h) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  return WEBKIT_WEB_VIEW(view);
}

Figures run_bare() {
  gtk_init(nullptr, nullptr);
  g_assets = quvo::platform::WebClientAssets(quvo::generated::web_client_assets());
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
  WebKitWebView* main = bare_window(context, "app://localhost/", 1100, 760);
  run_until([&] { return !webkit_web_view_is_loading(main); });
  settle(2s);
  Figures f;
  f.main_kib = tree_pss_kib();
  for (int i = 1; i <= kChatWindows; ++i) {
    settle(1s);
    const auto start = Clock::now();
    const std::string label = "win-" + std::to_string(i);
    WebKitWebView* view = bare_window(
        context, "app://localhost/index.html?win=" + label + "&sb=0&chat=bench-chat-" + std::to_string(i), 960, 720);
    run_until([&] { return !webkit_web_view_is_loading(view); });
    f.loaded_ms.push_back(ms_since(start));
  }
  settle(2s);
  f.chats_kib = tree_pss_kib();
  return f;
}

std::string join(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}

// Runs one program in a child process (each needs a GTK of its own) and reads its figures back.
Figures measure(const char* self, const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execl(self, self, mode, nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Figures f;
  std::istringstream in(text);
  std::string line;
  auto list = [](const std::string& s) {
    std::vector<double> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stod(item));
    return out;
  };
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "main_kib") f.main_kib = std::stol(value);
    else if (key == "chats_kib") f.chats_kib = std::stol(value);
    else if (key == "loaded_ms" && !value.empty()) f.loaded_ms = list(value);
    else if (key == "ready_ms" && !value.empty()) f.ready_ms = list(value);
  }
  if (f.main_kib == 0) {
    std::fprintf(stderr, "the %s run gave no figures\n", mode);
    std::exit(1);
  }
  return f;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string mode = argv[1];
    const Figures f = mode == "host" ? run_host() : run_bare();
    std::printf("main_kib=%ld\nchats_kib=%ld\nloaded_ms=%s\nready_ms=%s\n", f.main_kib, f.chats_kib,
                join(f.loaded_ms).c_str(), join(f.ready_ms).c_str());
    std::fflush(stdout);
    _exit(0);
  }
  const Figures bare = measure("/proc/self/exe", "bare");
  const Figures host = measure("/proc/self/exe", "host");
  auto mib = [](long kib) { return double(kib) / 1024.0; };
  const double bare_extra = mib(bare.chats_kib - bare.main_kib) / kChatWindows;
  const double host_extra = mib(host.chats_kib - host.main_kib) / kChatWindows;
  std::printf("%-34s %12s %12s %8s\n", "", "host", "bare WebKit", "ratio");
  std::printf("%-34s %9.1f MB %9.1f MB %8.2f\n", "PSS, main window alone", mib(host.main_kib), mib(bare.main_kib),
              mib(host.main_kib) / mib(bare.main_kib));
  std::printf("%-34s %9.1f MB %9.1f MB %8.2f\n", "PSS, main + 3 chat windows", mib(host.chats_kib), mib(bare.chats_kib),
              mib(host.chats_kib) / mib(bare.chats_kib));
  std::printf("%-34s %9.1f MB %9.1f MB %8.2f\n", "PSS per extra chat window", host_extra, bare_extra,
              host_extra / bare_extra);
  std::printf("%-34s %9.0f ms %9.0f ms %8.2f\n", "open to page loaded (mean)", mean(host.loaded_ms),
              mean(bare.loaded_ms), mean(host.loaded_ms) / mean(bare.loaded_ms));
  std::printf("%-34s %9.0f ms %12s\n", "open to window_ready (mean)", mean(host.ready_ms), "-");
  std::printf("open to window_ready, each (ms): %s\n", join(host.ready_ms).c_str());
  std::printf("goal: <= 50 MB per extra chat window (%s), window_ready within 1.30x of the plain view loaded (%s)\n",
              host_extra <= 50 ? "met" : "missed",
              mean(host.ready_ms) <= 1.3 * mean(bare.loaded_ms) ? "met" : "missed");
  using quvo::bench::amount;
  quvo::bench::summary("PSS per extra chat window", amount(host_extra, "MB", 1),
                       "plain WebKit view " + amount(bare_extra, "MB", 1), host_extra / bare_extra, "<= 50 MB");
  quvo::bench::summary("chat window open to window_ready, mean", amount(mean(host.ready_ms), "ms"),
                       "plain view loaded " + amount(mean(bare.loaded_ms), "ms"),
                       mean(host.ready_ms) / mean(bare.loaded_ms), "<= 1.30x");
  return 0;
}
