// Secrets and file exchange, with the guards of picked files, save targets and native approval.
#include "core/cmds_bodies.h"
#include "files/files.h"
#include "secrets/secrets.h"
#include "core/state.h"

namespace quvo::cmd {

Outcome secret_get(Invocation& inv) {
  auto value = quvo::secret_get(inv.text(0));
  if (!value) return std::unexpected(value.error());
  return Reply{*value ? Json(**value) : Json(nullptr)};
}

Outcome secret_set(Invocation& inv) {
  auto done = quvo::secret_set(inv.text(0), inv.text(1));
  if (!done) return std::unexpected(done.error());
  return Reply{};
}

Outcome secret_delete(Invocation& inv) {
  auto done = quvo::secret_delete(inv.text(0));
  if (!done) return std::unexpected(done.error());
  return Reply{};
}

Outcome pick_files(Invocation& inv) {
  if (!inv.app) return std::unexpected(std::string(kNotAvailableText));
  auto picked = quvo::pick_files(*inv.app, *inv.state, inv.texts(0), inv.flag(1));
  if (!picked) return std::unexpected(picked.error());
  return Reply{std::move(*picked)};
}

Outcome read_picked(Invocation& inv) {
  auto bytes = quvo::read_picked(*inv.state, inv.text(0));
  if (!bytes) return std::unexpected(bytes.error());
  return Reply::raw(std::move(*bytes));
}

Outcome save_file_target(Invocation& inv) {
  auto target = quvo::save_file_target(inv.text(0));
  if (!target) return std::unexpected(target.error());
  return Reply{*target ? Json(**target) : Json(nullptr)};
}

Outcome save_file(Invocation& inv) {
  std::optional<std::string> path;
  for (const auto& [name, value] : inv.headers)
    if (name == "x-save-path") path = value;
  auto saved = quvo::save_file(inv.raw_body, path, inv.raw_is_bytes);
  if (!saved) return std::unexpected(saved.error());
  return Reply{*saved};
}

// Until the subsystem lands this answers that the feature is not in this version yet.
Outcome native_approve(Invocation& inv) { return not_available(inv); }

}  // namespace quvo::cmd
