/*
 * Parses minisign public-key and signature text into fixed-size fields and checks them with
 * libsodium. The decode functions first turn a whole Base64-wrapped file into text for the
 * parsers. verify and verify_hash both go through check, which tests the file signature and then
 * the comment signature, and returns the trusted comment. trusted_field and check_signed_version
 * then read the version out of that comment.
 */
#include "platform/update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base/text.h"

namespace quvo::platform::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The result of sodium_init is kept in a function-local static, so it runs once even across
  // threads, and later calls get its first outcome.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Every 4 Base64 characters give at most 3 bytes, plus slack: 56 characters get a 45-byte
  // buffer, later resized to the 42 bytes actually decoded.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // With no ignore set and no end pointer, any character outside the alphabet, whitespace
  // included, fails the decode.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
  // minisign prints key ids as the little-endian number in upper-case hexadecimal.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first: bytes 01 02 ... 08 print as "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 15];
  }
  return out;
}

std::expected<std::string, std::string> decode_file_text(std::string_view base64, const char* what) {
  auto bytes = from_base64(base64);
  if (!bytes) return std::unexpected(std::string("the ") + what + " is not valid Base64");
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // The untrusted comment line is optional; exactly one key line must remain.
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(std::string("the public key is not a minisign key"));
  const auto raw = from_base64(lines.front());
  // 42 bytes are a 2-byte algorithm tag, an 8-byte key id and a 32-byte key, matching the offsets
  // copied below.
  if (!raw || raw->size() != 42) return std::unexpected(std::string("the public key is not a minisign key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("the public key is for an unsupported algorithm"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // Line order is fixed: untrusted comment, signature, trusted comment, comment signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  const auto raw = from_base64(lines[1]);
  const auto comment_sig = from_base64(lines[3]);
  // 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74 || !comment_sig || comment_sig->size() != 64)
    return std::unexpected(std::string("the signature is not a minisign signature"));
  Signature sig;
  // "ED" marks a signature over the file's hash and "Ed" one over the file itself; any other tag
  // is rejected.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if (!((*raw)[0] == 'E' && (*raw)[1] == 'd')) {
    return std::unexpected(std::string("the signature uses an unsupported algorithm"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // The trusted comment is kept exactly as written after its prefix, because check verifies these
  // bytes and returns them.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.comment_signature.data(), comment_sig->data(), 64);
  return sig;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64) {
  auto text = decode_file_text(base64, "public key");
  if (!text) return std::unexpected(text.error());
  return parse_public_key(*text);
}

std::expected<Signature, std::string> decode_signature(std::string_view base64) {
  auto text = decode_file_text(base64, "signature");
  if (!text) return std::unexpected(text.error());
  return parse_signature(*text);
}

namespace {

std::expected<std::string, std::string> check(const Signature& sig, const PublicKey& key, const unsigned char* message,
                                              size_t size) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  // Key ids are compared first, so a wrong key gives a message naming both ids instead of a plain
  // mismatch.
  if (sig.key_id != key.key_id)
    return std::unexpected("the signature was made with another key (key ID " + hex_id(sig.key_id) + ", expected " +
                           hex_id(key.key_id) + ")");
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()))
    return std::unexpected(std::string("the signature does not match the file"));
  // The comment signature covers the 64 file-signature bytes followed by the trusted comment text.
  // A comment copied from another signature, or an edited one, therefore fails here.
  std::string signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.comment_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()))
    return std::unexpected(std::string("the signature of the trusted comment is invalid"));
  return sig.trusted_comment;
}

}  // namespace

FileHash::FileHash() {
  // A library that cannot start fails the check that reads this hash; hashing needs no more than the call.
  (void)sodium_ready();
  // Unkeyed, with a 64-byte output, which is the length verify_hash passes to check.
  crypto_generichash_init(&state_, nullptr, 0, 64);
}

void FileHash::update(std::string_view piece) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::array<unsigned char, 64> FileHash::finish() {
  std::array<unsigned char, 64> hash{};
  crypto_generichash_final(&state_, hash.data(), hash.size());
  return hash;
}

std::expected<std::string, std::string> verify_hash(const std::array<unsigned char, 64>& hash, const Signature& sig,
                                                    const PublicKey& key) {
  // A signature without the prehashed tag signs the file itself, so no hash can match it.
  if (!sig.prehashed) return std::unexpected(std::string("the signature does not match the file"));
  return check(sig, key, hash.data(), hash.size());
}

std::expected<std::string, std::string> verify(std::string_view data, const Signature& sig, const PublicKey& key) {
  // Hashes the data in one piece, then takes the same path as a file hashed while it arrived.
  if (sig.prehashed) {
    FileHash hash;
    hash.update(data);
    return verify_hash(hash.finish(), sig, key);
  }
  return check(sig, key, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::optional<std::string> trusted_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    // Fields are split at each tab or space; two separators in a row give an empty field, which
    // never matches.
    const size_t end = comment.find_first_of("\t ");
    const std::string_view field = comment.substr(0, end);
    // The name must be followed directly by a colon. In "file:a.zip version:1.2.0", "version"
    // gives "1.2.0", while a field such as "versions:x" is skipped.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return std::string(field.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::expected<void, std::string> check_signed_version(std::string_view comment, std::string_view version) {
  const auto signed_version = trusted_field(comment, "version");
  // An empty value counts the same as a missing one.
  if (!signed_version || signed_version->empty())
    return std::unexpected(std::string(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
        "Re-sign and re-publish this release, or disable `requireSignedVersion`."));
  // A plain text comparison: "1.2.0" and "v1.2.0" do not match.
  if (*signed_version != version)
    return std::unexpected("The update was signed for version " + *signed_version +
                           " but the update endpoint announced version " + std::string(version) +
                           ". The endpoint response may have been tampered with to force installing a different "
                           "release.");
  return {};
}

}  // namespace quvo::platform::minisign
