// The web client's secret store: reading, writing and deleting one key.
#include "core/command_bodies.h"
#include "secrets/secrets.h"

namespace quvo::cmd {

Outcome secret_get(Invocation& inv) {
  auto value = quvo::secret_get(inv.text("key"));
  if (!value) return std::unexpected(value.error());
  return Reply{*value ? Json(**value) : Json(nullptr)};
}

Outcome secret_set(Invocation& inv) {
  auto done = quvo::secret_set(inv.text("key"), inv.text("value"));
  if (!done) return std::unexpected(done.error());
  return Reply{};
}

Outcome secret_delete(Invocation& inv) {
  auto done = quvo::secret_delete(inv.text("key"));
  if (!done) return std::unexpected(done.error());
  return Reply{};
}

}  // namespace quvo::cmd
