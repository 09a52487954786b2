// File exchange: picking and reading files, save targets and saving, with the guards of picked files.
#include "core/command_bodies.h"
#include "core/state.h"
#include "files/files.h"

namespace quvo::cmd {

Outcome pick_files(Invocation& inv) {
  auto picked = quvo::pick_files(*inv.app, *inv.state, inv.texts("accept"), inv.flag("multiple"));
  // The helper's error text passes through unchanged as the command's failure.
  if (!picked) return std::unexpected(picked.error());
  return Reply{std::move(*picked)};
}

// Answered through Reply::raw so the opened file as a parcel, not the bytes as JSON, goes back to
// the caller.
Outcome read_picked(Invocation& inv) {
  auto parcel = quvo::read_picked_parcel(*inv.state, inv.text("path"));
  if (!parcel) return std::unexpected(parcel.error());
  return Reply::raw(std::move(*parcel));
}

Outcome save_file_target(Invocation& inv) {
  auto target = quvo::save_file_target(inv.text("name"));
  if (!target) return std::unexpected(target.error());
  // A cancelled dialog answers JSON null; a chosen path answers its text.
  return Reply{*target ? Json(**target) : Json(nullptr)};
}

Outcome save_file(Invocation& inv) {
  std::optional<std::string> path;
  // Header names are matched exactly and the last match wins; with none, path stays empty and
  // save_file refuses with "No save location."
  for (const auto& [name, value] : inv.headers)
    if (name == "x-save-path") path = value;
  auto saved = quvo::save_file(inv.raw_body, path);
  if (!saved) return std::unexpected(saved.error());
  return Reply{*saved};
}

}  // namespace quvo::cmd
