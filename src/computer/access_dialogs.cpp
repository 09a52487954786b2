#include "computer/access_dialogs.h"

#include <mutex>

namespace quvo {
namespace {

std::mutex seam_mutex;

DialogSeam& current() {
  static DialogSeam seam = native_dialogs();
  return seam;
}

DialogSeam seam_in_use() {
  std::lock_guard lock(seam_mutex);
  return current();
}

}  // namespace

DialogSeam native_dialogs() {
  return {[](const std::string& title) { return platform::pick_folder_dialog(title); },
          [](const platform::MessageOptions& options) { return platform::message_dialog(options); }};
}

DialogSeam replace_dialogs(DialogSeam seam) {
  std::lock_guard lock(seam_mutex);
  std::swap(current(), seam);
  return seam;
}

platform::MessageOptions full_access_dialog() {
  return {.title = "Give Quvo full access to this computer?",
          .text =
              "Quvo will be able to run any command and read or change any file on this computer that you can, "
              "including your passwords' keychain and SSH keys. Only turn this on if you trust what Quvo is "
              "asked to do. You can turn it off again here at any time.",
          .kind = platform::MessageKind::Warning,
          .accept_label = "Turn on",
          .reject_label = "Cancel",
          .reject_is_default = true};
}

platform::MessageOptions sign_out_dialog() {
  return {.title = "Sign out this computer?",
          .text = "Quvo will no longer be able to use this computer until you connect it again.",
          .kind = platform::MessageKind::Warning,
          .accept_label = "Sign out",
          .reject_label = "Cancel",
          .reject_is_default = true};
}

std::optional<std::string> pick_work_folder() { return seam_in_use().pick_folder(kPickFolderTitle); }

bool confirm_full_access() { return seam_in_use().confirm(full_access_dialog()); }

bool confirm_sign_out() { return seam_in_use().confirm(sign_out_dialog()); }

}  // namespace quvo
