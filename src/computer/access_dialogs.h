#pragma once
// The native dialogs that guard computer access and removing this computer: the folder picker, the
// full-access confirmation and the sign-out confirmation. They all pass through one replaceable pair
// of functions, so tests can answer them and see exactly what was asked.
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop/dialogs.h"

namespace quvo {

struct DialogSeam {
  // The chosen folder's local path, none when cancelled.
  std::function<std::optional<std::string>(const std::string& title)> pick_folder;
  // True when the user pressed the accept button.
  std::function<bool(const platform::MessageOptions& options)> confirm;
};

// The platform's dialogs.
DialogSeam native_dialogs();

// Puts `seam` in place of the dialogs in use and answers the ones it replaced.
DialogSeam replace_dialogs(DialogSeam seam);

// Shown from a blocking-pool thread, which waits for the user; the main loop keeps running.
std::optional<std::string> pick_work_folder();
bool confirm_full_access();
bool confirm_sign_out();

// The texts of the two confirmations.
platform::MessageOptions full_access_dialog();
platform::MessageOptions sign_out_dialog();

inline constexpr const char* kPickFolderTitle = "Choose a folder Quvo may work in";

}  // namespace quvo
