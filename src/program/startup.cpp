#include "program/startup.h"

#include <pthread.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "backend/server.h"
#include "context/context.h"
#include "context/generated.h"
#include "context/host_files.h"
#include "core/state.h"
#include "node/pairing.h"
#include "platform/base/log.h"
#include "platform/base/private_folder.h"
#include "platform/desktop/deep_link.h"
#include "program/setup.h"
#include "shell/shortcuts.h"
#include "shell/windows.h"

namespace quvo {
namespace {

struct ContextJob {
  platform::WebClientAssets assets;
  std::optional<std::expected<Context, std::string>> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->context = generate_context(std::move(job->assets));
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, joined at once; when that thread
// cannot start or the context cannot be built, start-up ends with exit status 101.
Context generate_context_on_thread(platform::WebClientAssets assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    _exit(101);
  }
  pthread_join(thread, nullptr);
  // No log exists yet: the context names the folder it would be in, so standard error is the only place.
  if (!job.context || !*job.context) {
    const std::string why = job.context ? job.context->error() : "no context was built";
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", why.c_str());
    _exit(101);
  }
  return std::move(**job.context);
}

}  // namespace

bool is_minimized_launch(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimized") return true;
  return false;
}

void on_run_event(platform::App& app, platform::RunEvent& event) {
  if (event.kind == platform::RunEventKind::ExitRequested) {
    if (!event.code) event.prevent_exit = true;
    return;
  }
  if (auto state = app.try_state<AppState>()) {
    stop_login_helper(*state);
    state->supervisor.send(SupervisorCommand::Shutdown);
  }
}

void run() {
  const auto args = platform::process_arguments();
  const bool minimized = is_minimized_launch(args);
  Context context = generate_context_on_thread(platform::WebClientAssets(generated::web_client_assets()));
  auto [environment, choice] = load_environment(context.identifier);
  if (choice) server_csp(*choice, context);
  set_app_version(context.version.text());
  auto hotkeys = read_hotkeys();

  auto data = data_dir(context.identifier);
  // The web client's storage and the log are the user's alone, whatever the home folders allow.
  if (data) {
    for (const auto& folder : {*data, *data / host_files::kLogFolder, *data / "webview", *data / "webview-cache"})
      if (auto made = platform::make_private_folder(folder); !made)
        platform::log_warn("quvo_desktop_lib", "cannot make a private folder: " + made.error());
  }
  platform::configure_deep_links(context.deep_link_schemes, args);

  platform::AppConfig config = app_config(context);
  config.data_dir = data ? data->string() : std::string();
  config.icon_rgba = context.window_icon_rgba;
  platform::App& app = platform::App::build(std::move(config), /*single_instance=*/true);
  // Only the instance that goes on opens the log: a second launch ends inside the build above and
  // must not rotate the running instance's file.
  if (data) {
    if (auto opened =
            platform::init_logger({.dir = *data / host_files::kLogFolder, .base_name = host_files::kHostLogBaseName});
        !opened)
      platform::log_warn("quvo_desktop_lib", "the log file cannot be written: " + opened.error());
  }

  app.on_second_instance([](platform::App& app, const std::vector<std::string>& args, const std::string&) {
    platform::deliver_deep_link_args(args);
    show_main_window(app);
  });
  install_plugins(app, context, hotkeys);
  app.on_window_event(on_window_event);
  app.on_run_event(on_run_event);
  app.run([environment = std::move(environment), choice = std::move(choice), minimized](platform::App& app) {
    return setup_app(app, environment, choice, minimized);
  });
}

}  // namespace quvo
