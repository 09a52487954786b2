/*
 * Shows GTK file choosers and message dialogs from any thread and returns the user's answer. Each
 * public function gives run_dialog a builder and a reader. On the main thread the dialog runs
 * modally in place. From another thread it is built and shown on the main thread, and the caller
 * blocks on a promise that the dialog's response or destroy signal fulfils. An optional hook, kept
 * behind its own mutex, sees every dialog once it is shown.
 */
#include "platform/desktop/dialogs.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <memory>
#include <mutex>

#include "platform/base/gobject_ptr.h"
#include "platform/base/runtime.h"

namespace quvo::platform {
namespace {

std::mutex& hook_mutex() {
  // Allocated once and never destroyed, so it stays usable even during static destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::function<void(GtkWidget*)>& shown_hook() {
  static auto* hook = new std::function<void(GtkWidget*)>;
  return *hook;
}

void notify_shown(GtkWidget* dialog) {
  std::function<void(GtkWidget*)> hook;
  {
    std::lock_guard lock(hook_mutex());
    // The hook is copied under the lock and run outside it, so it may itself call
    // set_dialog_shown_hook.
    hook = shown_hook();
  }
  if (hook) hook(dialog);
}

// A pattern that matches the extension in any letter case: "*.[pP][dD][fF]".
std::string pattern_for(const std::string& extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// A local path when the file has one, else its URI.
std::string entry_of(GFile* file) {
  if (const GCharPtr path{g_file_get_path(file)}) return path.get();
  const GCharPtr uri(g_file_get_uri(file));
  // Empty when the file has neither a path nor a URI.
  return uri ? uri.get() : "";
}

// Shows a dialog built by `make` on the main thread and waits for its response; `read` turns the
// dialog and its response into the answer, on the main thread, before the dialog is destroyed.
// The main loop is not nested: the response arrives through the dialog's signal.
template <class T>
T run_dialog(std::function<GtkWidget*()> make, std::function<T(GtkWidget*, int)> read) {
  struct Waiter {
    std::promise<T> answer;
    std::function<T(GtkWidget*, int)> read;
    bool answered = false;
  };
  auto on_response = +[](GtkDialog* dialog, int response, gpointer data) {
    auto* waiter = static_cast<Waiter*>(data);
    // Set before the dialog is destroyed, so the destroy handler that runs next does not set the
    // promise a second time, which would throw.
    if (waiter->answered) return;
    waiter->answered = true;
    waiter->answer.set_value(waiter->read(GTK_WIDGET(dialog), response));
    gtk_widget_destroy(GTK_WIDGET(dialog));
  };
  // A dialog destroyed without an answer (the program closing it) counts as cancelled, so that
  // the waiting thread is never left behind. The waiter goes with the dialog's handlers.
  auto on_destroy = +[](GtkWidget* dialog, gpointer data) {
    auto* waiter = static_cast<Waiter*>(data);
    if (!waiter->answered) {
      waiter->answered = true;
      waiter->answer.set_value(waiter->read(dialog, GTK_RESPONSE_NONE));
    }
  };

  // The main thread cannot block on a future, because the response is delivered by its own main
  // loop; gtk_dialog_run runs a loop of its own until a response comes and returns it.
  if (on_main_thread()) {
    GtkWidget* dialog = make();
    gtk_widget_show(dialog);
    notify_shown(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    T answer = read(dialog, response);
    gtk_widget_destroy(dialog);
    return answer;
  }

  // The waiter lives on the heap, not in this frame, because on_response still uses it after
  // set_value may have woken the caller and let this function return.
  auto* waiter = static_cast<Waiter*>(box(Waiter{{}, std::move(read)}));
  std::future<T> answer = waiter->answer.get_future();
  run_on_main_and_wait([&] {
    GtkWidget* dialog = make();
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), waiter);
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), waiter, free_boxed_closure<Waiter>,
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
    notify_shown(dialog);
  });
  // Blocks until on_response, or on_destroy for a dialog closed without a response, sets the
  // promise.
  return answer.get();
}

GtkWidget* file_chooser(const std::string& title, GtkFileChooserAction action, const char* accept_label) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), nullptr, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept_label, GTK_RESPONSE_ACCEPT, nullptr);
  // Enter in the chooser triggers the accept button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return dialog;
}

}  // namespace

std::vector<std::string> open_file_dialog(const OpenFileOptions& options) {
  return run_dialog<std::vector<std::string>>(
      [&] {
        GtkWidget* dialog = file_chooser(options.title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        for (const auto& filter : options.filters) {
          GtkFileFilter* gtk_filter = gtk_file_filter_new();
          gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
          for (const auto& extension : filter.extensions) {
            // Each extension adds its own pattern to the one filter, so a file matching any of
            // them is listed.
            gtk_file_filter_add_pattern(gtk_filter, pattern_for(extension).c_str());
          }
          gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
        }
        return dialog;
      },
      [](GtkWidget* dialog, int response) {
        std::vector<std::string> chosen;
        // Any response other than accept, including a dialog closed without one, gives an empty
        // list.
        if (response != GTK_RESPONSE_ACCEPT) return chosen;
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* node = files; node; node = node->next) chosen.push_back(entry_of(G_FILE(node->data)));
        // Each GFile is released after entry_of has copied its path or URI into a string.
        g_slist_free_full(files, g_object_unref);
        return chosen;
      });
}

std::optional<std::string> save_file_dialog(const SaveFileOptions& options) {
  return run_dialog<std::optional<std::string>>(
      [&] {
        GtkWidget* dialog = file_chooser(options.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // GTK asks before the chosen name replaces an existing file.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!options.default_name.empty()) gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
        return dialog;
      },
      [](GtkWidget* dialog, int response) -> std::optional<std::string> {
        if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
        const GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
        if (!file) return std::nullopt;
        return entry_of(file.get());
      });
}

std::optional<std::string> pick_folder_dialog(const std::string& title) {
  return run_dialog<std::optional<std::string>>(
      [&] { return file_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select"); },
      [](GtkWidget* dialog, int response) -> std::optional<std::string> {
        if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
        // gtk_file_chooser_get_filename gives only local paths, so a folder that has only a URI
        // yields nullopt, unlike the open and save dialogs.
        const GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (!path) return std::nullopt;
        return std::string(path.get());
      });
}

bool message_dialog(const MessageOptions& options) {
  return run_dialog<bool>(
      [&] {
        const GtkMessageType type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                    : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                                         : GTK_MESSAGE_INFO;
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", options.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
        GtkWidget* reject = nullptr;
        if (!options.reject_label.empty()) {
          reject = gtk_dialog_add_button(GTK_DIALOG(dialog), options.reject_label.c_str(), GTK_RESPONSE_REJECT);
        }
        // The accept button always exists. The reject button exists only when it has a label, and
        // reject_is_default has no effect without it.
        GtkWidget* accept =
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
        if (reject && options.reject_is_default) {
          // Here Enter and the first focus go to reject, and accept is styled as destructive, so a
          // bare Enter rejects.
          gtk_style_context_add_class(gtk_widget_get_style_context(accept), "destructive-action");
          gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
          gtk_window_set_focus(GTK_WINDOW(dialog), reject);
        } else {
          gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        }
        return dialog;
      },
      [](GtkWidget*, int response) { return response == GTK_RESPONSE_ACCEPT; });
}

void set_dialog_shown_hook(std::function<void(GtkWidget* dialog)> hook) {
  std::lock_guard lock(hook_mutex());
  // An empty function turns the hook off, since notify_shown calls it only when set.
  shown_hook() = std::move(hook);
}

}  // namespace quvo::platform
