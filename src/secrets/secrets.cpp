#include "secrets/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "shell/atomic_write.h"
#include "platform/credential_store.h"
#include "platform/io_error.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quvo {
namespace {

using platform::CredentialEntry;
using platform::CredentialError;
using platform::CredentialErrorKind;

constexpr const char* kLogTarget = "quvo_desktop_lib::secrets";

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

// Serialises the read-change-write of the fallback file, so concurrent writers keep each other's
// changes.
std::mutex& file_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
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

enum class Change { Set, Delete };

std::expected<void, std::string> change_vault(Change kind, const std::string& key, const std::string& value) {
  if (auto checked = check_secret_key(key); !checked) return checked;
  auto apply = [&](SecretMap& map) {
    if (kind == Change::Set) {
      map.insert_or_assign(key, value);
    } else {
      map.erase(key);
    }
  };

  CredentialError error{CredentialErrorKind::Other, ""};
  {
    auto& cache = vault_cache();
    std::lock_guard lock(cache.mutex);
    auto loaded = load_cache(cache);
    if (loaded) {
      apply(*cache.map);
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
      // The item could not be read (a locked keyring among others): it is left untouched.
      error = loaded.error();
    }
  }
  if (error.kind != CredentialErrorKind::Unavailable) return std::unexpected(error.text);

  if (kind == Change::Set) platform::log_warn(kLogTarget, kDegradedStoreWarning);
  auto file = secrets_file_path();
  if (!file) {
    if (kind == Change::Delete) return {};
    return std::unexpected("no place to keep secrets");
  }
  std::lock_guard lock(file_mutex());
  auto map = read_secrets_file(*file);
  if (!map) return std::unexpected(map.error());
  apply(*map);
  return write_secrets_file(*file, *map);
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
  Json parsed = Json::parse(text, nullptr, false);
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
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  std::filesystem::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    base = std::filesystem::path(home) / ".config";
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return std::nullopt;
  const auto folder = base / "quvo-ai";
  // The folder holds the secrets file, so only its owner may enter it.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::nullopt;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
      return std::nullopt;
    }
  }
  return folder / "secrets.json";
}

std::expected<SecretMap, std::string> read_secrets_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SecretMap{};
    return std::unexpected(platform::io_error_kind_text(errno));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(platform::io_error_kind_text(error));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parse_secret_map(content).value_or(SecretMap{});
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
    auto loaded = load_cache(cache);
    if (loaded) {
      auto found = cache.map->find(key);
      if (found == cache.map->end()) return std::nullopt;
      return found->second;
    }
    error = loaded.error();
  }
  if (error.kind != CredentialErrorKind::Unavailable) return std::unexpected(error.text);
  auto file = secrets_file_path();
  if (!file) return std::nullopt;
  std::lock_guard lock(file_mutex());
  auto map = read_secrets_file(*file).value_or(SecretMap{});
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> vault_set(const std::string& key, const std::string& value) {
  return change_vault(Change::Set, key, value);
}

std::expected<void, std::string> vault_delete(const std::string& key) {
  return change_vault(Change::Delete, key, {});
}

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
