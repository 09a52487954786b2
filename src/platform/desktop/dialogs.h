#pragma once
// Native dialogs: open files, save a file, pick a folder, and a message with two buttons. Each is
// shown on the main thread, attached to no window, while the calling thread waits for the user's
// answer; the main loop keeps running meanwhile, so other windows and other dialogs stay live.
// Call them from a worker thread; on the main thread they run a nested loop instead.
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace quvo::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; matched regardless of letter case
};

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;  // none: every file
  bool multiple = false;
};

struct SaveFileOptions {
  std::string title;  // empty: the toolkit's own
  std::string default_name;
};

enum class MessageKind { Info, Warning, Error };

struct MessageOptions {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  std::string accept_label = "OK";
  std::string reject_label;  // empty: a single button
  // For an accept button that does harm: the reject button is the default and has the focus, so a
  // stray Enter or space answers no.
  bool reject_is_default = false;
};

// The chosen files in the dialog's order: a local path for each local file, a URI for any other.
// Empty when the user cancels.
std::vector<std::string> open_file_dialog(const OpenFileOptions& options);

// The chosen target (a local path, or a URI when it is not local); none when the user cancels.
// Asks before replacing an existing file.
std::optional<std::string> save_file_dialog(const SaveFileOptions& options);

// The chosen folder's local path; none when the user cancels.
std::optional<std::string> pick_folder_dialog(const std::string& title);

// True when the user pressed the accept button.
bool message_dialog(const MessageOptions& options);

// For tests: called on the main thread with every dialog once it is shown, so that a test can
// answer it (gtk_dialog_response). Pass an empty function to remove it.
void set_dialog_shown_hook(std::function<void(GtkWidget* dialog)> hook);

}  // namespace quvo::platform
