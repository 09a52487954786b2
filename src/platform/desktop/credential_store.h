#pragma once
// The credential store: entries of the freedesktop Secret Service, each found by a service and an
// account name and holding one secret text. Every call blocks (D-Bus round trips, and possibly an
// unlock prompt of the desktop), so it belongs on a worker thread, never on the main thread.
#include <expected>
#include <string>
#include <string_view>

namespace quvo::platform {

enum class CredentialErrorKind {
  Unavailable,  // no Secret Service, the service broke off, or access to the storage was refused
  NoEntry,      // the storage was searched completely and holds no item for the entry
  Other,        // anything else: a bad argument, a secret that is not UTF-8
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string text;  // the display text
};

// One (service, account) entry. Cheap to copy; it holds names, not a connection.
class CredentialEntry {
 public:
  // Fails (Other) when the service or the account is empty.
  static std::expected<CredentialEntry, CredentialError> make(std::string_view service, std::string_view account);

  // The secret text. A locked item or collection is unlocked through the Secret Service, which may
  // prompt the user; when it stays locked the answer is Unavailable, never NoEntry, so that a caller
  // never mistakes a locked keyring for an empty one.
  std::expected<std::string, CredentialError> get_secret() const;

  // Replaces the secret text, creating the item in the default collection when there is none.
  // A locked item is never replaced by a new one: it is unlocked first or the answer is Unavailable.
  std::expected<void, CredentialError> set_secret(std::string_view secret) const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  CredentialEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_, account_;
};

}  // namespace quvo::platform
