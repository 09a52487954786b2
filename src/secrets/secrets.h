#pragma once
// The web client's secret store: one map of key -> value texts, kept as compact JSON in a single
// Secret Service item ("dev.morlu.desktop", "vault-v2"), read once per process into a cache and
// rewritten whole on every change. Where the Secret Service is unavailable (missing, broken, or
// locked and not unlocked), changes go to a private file, "secrets.json", instead, and the keys
// deleted meanwhile to "secrets-deleted.json" beside it; the first access that reaches the item
// again moves both into it and removes the files, so nothing written is lost and nothing deleted
// comes back.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace quvo {

// The store's service name, equal to the application identifier.
inline constexpr std::string_view kSecretService = "dev.morlu.desktop";
inline constexpr std::string_view kVaultAccount = "vault-v2";
inline constexpr std::size_t kMaxSecretKeyBytes = 200;
inline constexpr std::chrono::seconds kStoreTimeout{180};
// The service's hosts give this one sentence on every system when the secret store does not answer
// in time, and the web client shows it to the user as it is; so this host keeps the words, though its
// store is no keychain.
inline constexpr const char* kStoreTimeoutText =
    "macOS did not answer the keychain request in time. Try again, and choose Always Allow if it asks.";
inline constexpr const char* kDegradedStoreWarning = "no Secret Service: keeping secrets in a 0600 file";

// Keys in byte order.
using SecretMap = std::map<std::string, std::string>;

// The compact JSON object of the map, members in key order; an error text when it cannot be
// serialised (a text that is not UTF-8).
std::expected<std::string, std::string> serialize_secret_map(const SecretMap& map);
// The map of a JSON object whose members are all strings; none for anything else.
std::optional<SecretMap> parse_secret_map(std::string_view text);

// "bad key" unless the key is 1 to 200 bytes, or the credential store's refusal of the entry.
std::expected<void, std::string> check_secret_key(const std::string& key);

// "quvo-ai/secrets.json" under the configuration folder (XDG_CONFIG_HOME when it is an absolute
// path, else HOME/.config); creates the "quvo-ai" folder, private to the user. None when there is
// no home or the folder cannot be made.
std::optional<std::filesystem::path> secrets_file_path();

// The file's map: empty when the file is missing or does not hold a map of strings; an error when
// it exists but cannot be read, so that no write replaces secrets it could not see.
std::expected<SecretMap, std::string> read_secrets_file(const std::filesystem::path& file);
std::expected<void, std::string> write_secrets_file(const std::filesystem::path& file, const SecretMap& map);

// The store operations. They block on the Secret Service and may wait for an unlock prompt.
std::expected<std::optional<std::string>, std::string> vault_get(const std::string& key);
std::expected<void, std::string> vault_set(const std::string& key, const std::string& value);
std::expected<void, std::string> vault_delete(const std::string& key);

// Runs `operation` on a thread of its own and waits up to `limit` for its outcome. On time-out,
// or when the thread ends without an outcome, it fails with kStoreTimeoutText; the thread runs on
// and its late outcome is dropped.
template <class T>
std::expected<T, std::string> run_store_with_timeout(std::function<std::expected<T, std::string>()> operation,
                                                     std::chrono::milliseconds limit = kStoreTimeout);

// The commands `secret_get`, `secret_set` and `secret_delete`: the operations under the 180 s
// limit. Blocking; the dispatcher runs them on the blocking pool.
std::expected<std::optional<std::string>, std::string> secret_get(const std::string& key);
std::expected<void, std::string> secret_set(const std::string& key, const std::string& value);
std::expected<void, std::string> secret_delete(const std::string& key);

template <class T>
std::expected<T, std::string> run_store_with_timeout(std::function<std::expected<T, std::string>()> operation,
                                                     std::chrono::milliseconds limit) {
  // A one-shot channel that outlives whichever side gives up first.
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    bool ended = false;
    std::optional<std::expected<T, std::string>> outcome;
  };
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([channel, operation = std::move(operation)] {
      std::optional<std::expected<T, std::string>> outcome;
      try {
        outcome.emplace(operation());
      } catch (...) {
        // The thread ends without an outcome; the waiting side reports the time-out text.
      }
      std::lock_guard lock(channel->mutex);
      channel->outcome = std::move(outcome);
      channel->ended = true;
      channel->ready.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kStoreTimeoutText));
  }
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_for(lock, limit, [&] { return channel->ended; }) || !channel->outcome) {
    return std::unexpected(std::string(kStoreTimeoutText));
  }
  return std::move(*channel->outcome);
}

}  // namespace quvo
