#include "platform/desktop/credential_store.h"

// The path-based calls avoid building an object, with its own round trip, for each item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <optional>

#include "platform/base/gobject_ptr.h"

namespace quvo::platform {
namespace {

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

// The item paths of a search, unlocked and locked.
struct PathLists {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  PathLists() = default;
  PathLists(const PathLists&) = delete;
  PathLists& operator=(const PathLists&) = delete;
  ~PathLists() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
  bool any_unlocked() const { return unlocked && unlocked[0]; }
  bool any_locked() const { return locked && locked[0]; }
};

// Attributes "service" and "account"; the schema name is not matched, so items written by other
// tools with the same two attributes are found as well.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

CredentialError unavailable(std::string text) { return {CredentialErrorKind::Unavailable, std::move(text)}; }

CredentialError from_gerror(const GError* error) {
  const std::string message = error && error->message ? error->message : "unknown error";
  if (error && error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return unavailable("The secret storage is locked.");
      case SECRET_ERROR_PROTOCOL:
      case SECRET_ERROR_NO_SUCH_OBJECT: return unavailable("The Secret Service failed: " + message);
      default: return {CredentialErrorKind::Other, "The Secret Service refused the request: " + message};
    }
  }
  if (error && ((error->domain == G_IO_ERROR && error->code == G_IO_ERROR_INVALID_ARGUMENT) ||
                (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_INVALID_ARGS))) {
    return {CredentialErrorKind::Other, "The Secret Service refused the request: " + message};
  }
  // Bus failures, a missing service, a dismissed prompt and refused access all mean that the
  // storage cannot be used now.
  return unavailable("The Secret Service is not available: " + message);
}

AttributesPtr attributes_of(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
  return AttributesPtr(table);
}

std::expected<GObjectPtr<SecretService>, CredentialError> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  if (!service) return std::unexpected(from_gerror(error.get()));
  return GObjectPtr<SecretService>(service);
}

// The paths of every matching item, locked ones included. Works on paths rather than item
// objects: each object would cost a round trip to load its properties.
std::expected<std::unique_ptr<PathLists>, CredentialError> search(SecretService* service, GHashTable* attributes) {
  auto found = std::make_unique<PathLists>();
  GError* raw = nullptr;
  secret_service_search_for_dbus_paths_sync(service, &kSchema, attributes, nullptr, &found->unlocked, &found->locked,
                                            &raw);
  GErrorPtr error(raw);
  if (error) return std::unexpected(from_gerror(error.get()));
  return found;
}

// When a search finds nothing, the default collection may still hide the item because it is
// locked (some services do not show the items of a locked collection at all). Unlocks it, which
// may prompt. Answers true when the search can be trusted.
std::expected<bool, CredentialError> default_collection_open(SecretService* service) {
  GError* raw = nullptr;
  SecretCollection* found =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
  GErrorPtr error(raw);
  if (error) return std::unexpected(from_gerror(error.get()));
  if (!found) return true;  // no default collection: nothing can hide in it
  GObjectPtr<SecretCollection> collection(found);
  if (!secret_collection_get_locked(collection.get())) return true;
  GList objects{collection.get(), nullptr, nullptr};
  GError* unlock_raw = nullptr;
  secret_service_unlock_sync(service, &objects, nullptr, nullptr, &unlock_raw);
  GErrorPtr unlock_error(unlock_raw);
  if (unlock_error) return std::unexpected(from_gerror(unlock_error.get()));
  return !secret_collection_get_locked(collection.get());
}

const CredentialError kLocked{CredentialErrorKind::Unavailable, "The secret storage is locked."};

// The path of the entry's item, unlocked; none only when nothing locked can hide one. A locked
// item or default collection is unlocked through the service, which may prompt; when it stays
// locked the answer is kLocked.
std::expected<std::optional<std::string>, CredentialError> find_item(SecretService* service, GHashTable* attributes) {
  auto found = search(service, attributes);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->any_unlocked() && !(*found)->any_locked()) {
    auto open = default_collection_open(service);
    if (!open) return std::unexpected(open.error());
    if (!*open) return std::unexpected(kLocked);
    found = search(service, attributes);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->any_unlocked() && !(*found)->any_locked()) return std::nullopt;
  }
  if (!(*found)->any_unlocked()) {
    GError* raw = nullptr;
    secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>((*found)->locked), nullptr, nullptr, &raw);
    GErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(error.get()));
    found = search(service, attributes);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->any_unlocked()) return std::unexpected(kLocked);
  }
  return std::string((*found)->unlocked[0]);
}

// Attribute values travel as C strings, so a name with a NUL would name another item.
std::expected<void, CredentialError> check_names(const std::string& service, const std::string& account) {
  if (service.find('\0') != std::string::npos || account.find('\0') != std::string::npos) {
    return std::unexpected(
        CredentialError{CredentialErrorKind::Other, "Invalid credential name: it holds a NUL character"});
  }
  return {};
}

}  // namespace

std::expected<CredentialEntry, CredentialError> CredentialEntry::make(std::string_view service,
                                                                      std::string_view account) {
  auto bad = [](std::string_view what, std::string_view text) {
    return std::unexpected(CredentialError{CredentialErrorKind::Other,
                                           "Invalid credential " + std::string(what) + ": " + std::string(text)});
  };
  if (service.empty()) return bad("service", "it is empty");
  if (account.empty()) return bad("account", "it is empty");
  return CredentialEntry(std::string(service), std::string(account));
}

std::expected<std::string, CredentialError> CredentialEntry::get_secret() const {
  if (auto names = check_names(service_, account_); !names) return std::unexpected(names.error());
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attributes = attributes_of(service_, account_);

  auto path = find_item(service->get(), attributes.get());
  if (!path) return std::unexpected(path.error());
  if (!*path) {
    return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "No secret is stored for this entry."});
  }
  GError* raw = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service->get(), (*path)->c_str(), nullptr, &raw));
  GErrorPtr error(raw);
  if (error) return std::unexpected(from_gerror(error.get()));
  if (!value) return std::unexpected(unavailable("The Secret Service gave no secret for the item."));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (!g_utf8_validate_len(bytes, length, nullptr)) {
    return std::unexpected(CredentialError{CredentialErrorKind::Other, "The stored secret is not UTF-8 text."});
  }
  return std::string(bytes, length);
}

std::expected<void, CredentialError> CredentialEntry::set_secret(std::string_view secret) const {
  if (auto names = check_names(service_, account_); !names) return std::unexpected(names.error());
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attributes = attributes_of(service_, account_);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  auto path = find_item(service->get(), attributes.get());
  if (!path) return std::unexpected(path.error());
  GError* raw = nullptr;
  if (*path) {
    GObjectPtr<SecretItem> item(
        secret_item_new_for_dbus_path_sync(service->get(), (*path)->c_str(), SECRET_ITEM_NONE, nullptr, &raw));
    if (item) secret_item_set_secret_sync(item.get(), value.get(), nullptr, &raw);
  } else {
    // A new item goes to the default collection, which find_item has seen unlocked.
    const std::string label = service_ + " " + account_;
    secret_service_store_sync(service->get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              value.get(), nullptr, &raw);
  }
  GErrorPtr error(raw);
  if (error) return std::unexpected(from_gerror(error.get()));
  return {};
}

}  // namespace quvo::platform
