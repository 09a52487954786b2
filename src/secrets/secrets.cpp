#include "secrets/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "context/host_files.h"
#include "platform/base/atomic_write.h"
#include "platform/base/file_read.h"
#include "platform/base/io_error.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/base/user_folders.h"
#include "platform/desktop/credential_store.h"

namespace quvo {
namespace {

using platform::CredentialEntry;
using platform::CredentialError;
using platform::CredentialErrorKind;

constexpr const char* kLogTarget = "quvo_desktop_lib::secrets";
constexpr size_t kMaxFallbackBytes = 16u << 20;

// What came from the Secret Service item; the fallback file is never cached. Its mutex is held for
// the whole exchange with the Secret Service, so those exchanges run one at a time.
struct VaultCache {
  std::mutex mutex;
  std::optional<SecretMap> map;
};

// Process-wide and never destroyed: abandoned workers may still hold them when the process ends.
VaultCache& vault_cache() {
  static auto* cache = new VaultCache;
  return *cache;
}

// Fills the cache from the item, or with an empty map when there is no item. Caller holds the lock.
std::expected<void, CredentialError> load_cache(VaultCache& cache) {
  if (cache.map) return {};
  auto entry = CredentialEntry::make(kSecretService, kVaultAccount);
  if (!entry) return std::unexpected(entry.error());
  auto text = entry->get_secret();
  if (text) {
    cache.map = parse_secret_map(*text).value_or(SecretMap{});
    return {};
  }
  if (text.error().kind == CredentialErrorKind::NoEntry) {
    cache.map = SecretMap{};
    return {};
  }
  return std::unexpected(text.error());
}

// The fallback: secrets.json holds the values written while the Secret Service could not be reached,
// and secrets-deleted.json beside it the keys deleted meanwhile, so that the item loses them as well
// once it can be reached again. Its mutex serialises every read-change-write of the two files, so
// concurrent writers keep each other's changes.
struct Fallback {
  std::mutex mutex;
  bool pending = true;  // the files may hold changes the item lacks; not known before the first look
};

Fallback& fallback() {
  static auto* files = new Fallback;
  return *files;
}

// secrets.json without creating its folder; none without a home.
std::optional<std::filesystem::path> secrets_file_location() {
  auto config = platform::user_config_home();
  if (!config) return std::nullopt;
  return *config / host_files::kSecretsFolder / host_files::kSecretsFile;
}

std::filesystem::path deletions_file(const std::filesystem::path& secrets_file) {
  return secrets_file.parent_path() / host_files::kSecretsDeletedFile;
}

// A whole fallback file; none when it does not exist, an error when it exists but cannot be read.
std::expected<std::optional<std::string>, std::string> read_fallback_text(const std::filesystem::path& file) {
  auto bytes = platform::read_small_file(file, kMaxFallbackBytes);
  if (bytes) return std::move(*bytes);
  using Kind = platform::FileReadError::Kind;
  switch (bytes.error().kind) {
    case Kind::Missing: return std::nullopt;
    case Kind::Io: return std::unexpected(platform::io_error_kind_text(bytes.error().error_number));
    default: return std::unexpected(std::string(platform::kInvalidDataText));
  }
}

// The keys deleted while the item could not be reached: a JSON array of strings; anything else reads
// as none.
std::expected<std::set<std::string>, std::string> read_deletions(const std::filesystem::path& file) {
  auto text = read_fallback_text(file);
  if (!text) return std::unexpected(text.error());
  std::set<std::string> keys;
  if (!*text) return keys;
  const Json parsed = parse_json(**text);
  if (!parsed.is_array()) return keys;
  for (const auto& key : parsed)
    if (key.is_string()) keys.insert(key.get<std::string>());
  return keys;
}

std::expected<void, std::string> write_deletions(const std::filesystem::path& file, const std::set<std::string>& keys) {
  std::error_code ec;
  if (keys.empty()) {
    if (!std::filesystem::remove(file, ec) && ec) return std::unexpected(platform::io_error_kind_text(ec.value()));
    return {};
  }
  auto written = write_file_atomic(file, Json(keys).dump());
  if (!written) return std::unexpected(platform::io_error_kind_text(written.error().value()));
  return {};
}

// Moves the changes kept in the fallback files into the cached map and the item, then removes the
// files. Caller holds the cache lock, with the cache loaded. A failure to write the item is returned,
// and the files stay for a later try; files that cannot be read stay as well, while the item serves.
std::expected<void, CredentialError> reconcile(VaultCache& cache) {
  auto& files = fallback();
  std::lock_guard lock(files.mutex);
  if (!files.pending) return {};
  const auto file = secrets_file_location();
  if (!file) {
    files.pending = false;
    return {};
  }
  auto values = read_secrets_file(*file);
  auto deleted = read_deletions(deletions_file(*file));
  if (!values || !deleted) return {};
  if (values->empty() && deleted->empty()) {
    files.pending = false;
    return {};
  }
  SecretMap merged = *cache.map;
  for (const auto& key : *deleted) merged.erase(key);
  for (const auto& [key, value] : *values) merged.insert_or_assign(key, value);
  auto text = serialize_secret_map(merged);
  if (!text) return {};
  auto entry = CredentialEntry::make(kSecretService, kVaultAccount);
  if (!entry) return std::unexpected(entry.error());
  if (auto written = entry->set_secret(*text); !written) return std::unexpected(written.error());
  cache.map = std::move(merged);
  std::error_code ec;
  std::filesystem::remove(*file, ec);
  std::filesystem::remove(deletions_file(*file), ec);
  files.pending = false;
  platform::log_info(kLogTarget, "the secrets kept in a file while the Secret Service was unavailable are in it again");
  return {};
}

// The cache loaded and the fallback's changes in it: the state every operation on the item starts from.
std::expected<void, CredentialError> prepare_cache(VaultCache& cache) {
  if (auto loaded = load_cache(cache); !loaded) return loaded;
  return reconcile(cache);
}

enum class Change { Set, Delete };

// The change in the fallback files, while the item cannot be reached.
std::expected<void, std::string> change_fallback(Change kind, const std::string& key, const std::string& value) {
  if (kind == Change::Set) platform::log_warn(kLogTarget, kDegradedStoreWarning);
  auto file = secrets_file_path();
  if (!file) {
    if (kind == Change::Delete) return {};
    return std::unexpected("no place to keep secrets");
  }
  auto& files = fallback();
  std::lock_guard lock(files.mutex);
  auto map = read_secrets_file(*file);
  if (!map) return std::unexpected(map.error());
  auto deleted = read_deletions(deletions_file(*file));
  if (!deleted) return std::unexpected(deleted.error());
  if (kind == Change::Set) {
    map->insert_or_assign(key, value);
  } else {
    map->erase(key);
  }
  if (auto written = write_secrets_file(*file, *map); !written) return written;
  files.pending = true;
  const bool recorded = kind == Change::Set ? deleted->erase(key) > 0 : deleted->insert(key).second;
  if (!recorded) return {};
  return write_deletions(deletions_file(*file), *deleted);
}

std::expected<void, std::string> change_vault(Change kind, const std::string& key, const std::string& value) {
  if (auto checked = check_secret_key(key); !checked) return checked;
  CredentialError error{CredentialErrorKind::Other, ""};
  {
    auto& cache = vault_cache();
    std::lock_guard lock(cache.mutex);
    auto prepared = prepare_cache(cache);
    if (prepared) {
      if (kind == Change::Set) {
        cache.map->insert_or_assign(key, value);
      } else {
        cache.map->erase(key);
      }
      auto text = serialize_secret_map(*cache.map);
      // A map that cannot be serialised is never replaced by an empty one in the store.
      if (!text) return std::unexpected(text.error());
      auto entry = CredentialEntry::make(kSecretService, kVaultAccount);
      if (!entry) {
        error = entry.error();
      } else if (auto written = entry->set_secret(*text); written) {
        return {};
      } else {
        error = written.error();
      }
    } else {
      // The item could not be read or updated (a locked keyring among others): it is left untouched.
      error = prepared.error();
    }
  }
  if (error.kind != CredentialErrorKind::Unavailable) return std::unexpected(error.text);
  return change_fallback(kind, key, value);
}

}  // namespace

std::expected<std::string, std::string> serialize_secret_map(const SecretMap& map) {
  try {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<SecretMap> parse_secret_map(std::string_view text) {
  Json parsed = parse_json(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  SecretMap map;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return std::nullopt;
    map.insert_or_assign(key, value.get<std::string>());
  }
  return map;
}

std::expected<void, std::string> check_secret_key(const std::string& key) {
  if (key.empty() || key.size() > kMaxSecretKeyBytes) return std::unexpected("bad key");
  auto entry = CredentialEntry::make(kSecretService, key);
  if (!entry) return std::unexpected(entry.error().text);
  return {};
}

std::optional<std::filesystem::path> secrets_file_path() {
  auto file = secrets_file_location();
  if (!file) return std::nullopt;
  const auto folder = file->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::nullopt;
  // The folder holds the secrets file, so only its owner may enter it.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::nullopt;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
      return std::nullopt;
    }
  }
  return file;
}

std::expected<SecretMap, std::string> read_secrets_file(const std::filesystem::path& file) {
  auto text = read_fallback_text(file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return SecretMap{};
  return parse_secret_map(**text).value_or(SecretMap{});
}

std::expected<void, std::string> write_secrets_file(const std::filesystem::path& file, const SecretMap& map) {
  auto text = serialize_secret_map(map);
  if (!text) return std::unexpected(text.error());
  auto written = write_file_atomic(file, *text);
  if (!written) return std::unexpected(platform::io_error_kind_text(written.error().value()));
  return {};
}

std::expected<std::optional<std::string>, std::string> vault_get(const std::string& key) {
  if (auto checked = check_secret_key(key); !checked) return std::unexpected(checked.error());
  CredentialError error{CredentialErrorKind::Other, ""};
  {
    auto& cache = vault_cache();
    std::lock_guard lock(cache.mutex);
    auto prepared = prepare_cache(cache);
    if (prepared) {
      auto found = cache.map->find(key);
      if (found == cache.map->end()) return std::nullopt;
      return found->second;
    }
    error = prepared.error();
  }
  if (error.kind != CredentialErrorKind::Unavailable) return std::unexpected(error.text);
  auto file = secrets_file_path();
  if (!file) return std::nullopt;
  std::lock_guard lock(fallback().mutex);
  auto map = read_secrets_file(*file).value_or(SecretMap{});
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> vault_set(const std::string& key, const std::string& value) {
  return change_vault(Change::Set, key, value);
}

std::expected<void, std::string> vault_delete(const std::string& key) { return change_vault(Change::Delete, key, {}); }

std::expected<std::optional<std::string>, std::string> secret_get(const std::string& key) {
  return run_store_with_timeout<std::optional<std::string>>([key] { return vault_get(key); });
}

std::expected<void, std::string> secret_set(const std::string& key, const std::string& value) {
  return run_store_with_timeout<void>([key, value] { return vault_set(key, value); });
}

std::expected<void, std::string> secret_delete(const std::string& key) {
  return run_store_with_timeout<void>([key] { return vault_delete(key); });
}

}  // namespace quvo
