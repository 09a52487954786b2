/*
 * Wraps libsodium for the node's hashing, base64url decoding, constant-time comparison and Ed25519
 * signature checks. crypto_init has to succeed before the other helpers run. key_fingerprint and
 * verify_signature both decode their base64url text first and give up when it does not decode.
 */
#include "crypto.h"

#include <sodium.h>

namespace quvo::node {

bool crypto_init() { return sodium_init() >= 0; }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // One extra byte holds the NUL that sodium_bin2hex writes: 32 digest bytes give 64 hex
  // characters plus 1, and pop_back drops the NUL.
  std::string hex(sizeof digest * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Every 4 characters give at most 3 bytes, and 3 spare bytes cover a final partial group. For
  // example, 6 characters leave room for 4 + 3 = 7 bytes, and they decode to 4.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  // Decoding stops at the first character outside the alphabet, so any text left unread makes the
  // whole input a refusal.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> key_fingerprint(std::string_view public_key) {
  auto raw = base64url_decode(public_key);
  if (!raw) return std::nullopt;
  // 16 hex characters are the first 8 bytes of the digest.
  return sha256_hex(*raw).substr(0, 16);
}

bool verify_signature(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto key = base64url_decode(public_key);
  auto sig = base64url_decode(signature);
  // Both sizes are checked, so libsodium is only given a whole 32-byte key and a whole 64-byte
  // signature.
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

}  // namespace quvo::node
