#include "shell/quickask.h"

#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/desktop/global_shortcuts.h"
#include "shell/emit.h"
#include "shell/windows.h"

namespace quvo {
namespace {

constexpr std::string_view kTarget = "quvo_desktop_lib::windows";

// Window work from another thread is handed to the main thread through the one ordered queue.
template <class F>
void on_main(F fn) {
  if (platform::on_main_thread()) fn();
  else platform::post_to_main(std::move(fn));
}

// Quick Ask and the approval sheet alike: a fixed-size window above the others, centred, showing the
// page of its own label in the web process of the other windows.
platform::WindowOptions sheet_options(platform::App& app, std::string_view label, int width, int height) {
  platform::WindowOptions o;
  o.label = label;
  o.url = "index.html#" + std::string(label);
  o.title = "Quvo AI";
  o.width = width;
  o.height = height;
  o.resizable = false;
  o.always_on_top = true;
  o.center = true;
  o.file_drop = true;
  o.related = shared_process_anchor(app);
  return o;
}

platform::WindowOptions quick_ask_options(platform::App& app) {
  platform::WindowOptions o = sheet_options(app, "quickask", 640, 64);
  o.decorations = false;
  o.skip_taskbar = true;
  return o;
}

platform::WindowOptions approval_options(platform::App& app) { return sheet_options(app, "approval", 460, 420); }

void hide_window(platform::App& app, std::string label) {
  on_main([&app, label = std::move(label)] {
    if (platform::WebWindow* w = app.window(label)) w->hide();
  });
}

}  // namespace

void toggle_quick_ask(platform::App& app) {
  on_main([&app] {
    if (platform::WebWindow* w = app.window("quickask")) {
      // The shortcut's own key grab took the focus from a shown Quick Ask, which then hid itself: the
      // toggle found it shown, so it stays hidden.
      if (w->is_visible() || platform::lost_focus_to_shortcut(w->gtk_window())) {
        w->hide();
        return;
      }
      w->center();
      w->show();
      w->focus();
      emit_to_window(app, "quickask", "quickask-shown", nullptr);
      return;
    }
    const auto created = app.create_window(quick_ask_options(app));
    if (!created) {
      platform::log_error(kTarget, "cannot open Quick Ask: " + created.error());
      return;
    }
    (*created)->focus();
  });
}

void hide_quick_ask(platform::App& app) { hide_window(app, "quickask"); }

void quickask_hide(platform::App& app) { hide_quick_ask(app); }

void submit_quick_ask(platform::App& app, const std::string& text) {
  hide_quick_ask(app);
  show_main_window(app);
  emit_to_main(app, "quick-ask", Json{{"text", text}});
}

void show_approval_window(platform::App& app) {
  on_main([&app] {
    if (platform::WebWindow* w = app.window("approval")) {
      w->show();
      w->focus();
      return;
    }
    if (const auto created = app.create_window(approval_options(app)); !created)
      platform::log_error(kTarget, "cannot open the approval sheet: " + created.error());
  });
}

void hide_approval_window(platform::App& app) { hide_window(app, "approval"); }

}  // namespace quvo
