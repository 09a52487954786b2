#pragma once
// Verification of minisign signatures with libsodium: Ed25519 over the file itself (legacy "Ed")
// or over its BLAKE2b-512 hash (prehashed "ED"), plus the signature of the trusted comment, which
// binds that comment to the file's signature.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::platform::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<unsigned char, 64> comment_signature{};
};

// Reads a public-key file (its comment line and key line) or a key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// Reads a signature file: untrusted comment, signature, trusted comment, comment signature.
std::expected<Signature, std::string> parse_signature(std::string_view text);
// The same, for the standard Base64 text of a whole file, as release feeds carry them.
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64);
std::expected<Signature, std::string> decode_signature(std::string_view base64);

// Checks `data` against the signature and the key, then the trusted comment's own signature.
// Success answers the trusted comment.
std::expected<std::string, std::string> verify(std::string_view data, const Signature& sig, const PublicKey& key);

// The BLAKE2b-512 hash that a prehashed signature signs, fed piece by piece, so a file can be hashed
// while it arrives.
class FileHash {
 public:
  FileHash();
  void update(std::string_view piece);
  std::array<unsigned char, 64> finish();

 private:
  crypto_generichash_state state_;
};

// As `verify`, for a prehashed signature whose file was hashed with FileHash.
std::expected<std::string, std::string> verify_hash(const std::array<unsigned char, 64>& hash, const Signature& sig,
                                                    const PublicKey& key);

// The value of the first field `name` ("version", "file", ...) of a trusted comment, whose fields
// are "name:value" pieces separated by tabs or spaces.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view name);

// The release rule both sides of an update apply (the updater when it downloads, the root-side
// installer before the package tool runs): the trusted comment names the version the file was signed
// for, and that is `version`. The failure is the sentence for the user.
std::expected<void, std::string> check_signed_version(std::string_view comment, std::string_view version);

}  // namespace quvo::platform::minisign
