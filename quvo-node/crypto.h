#pragma once
// The few cryptographic helpers of the node: SHA-256, base64url and the check of an approver
// signature (Ed25519 over the signed texts the host builds).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::node {

// Must run once before any other helper here; false when the library cannot start.
bool crypto_init();

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Decodes Base64 with the URL-safe alphabet: the text with or without trailing "=" padding; any
// other character is refused.
std::optional<std::string> base64url_decode(std::string_view text);

// Compares two texts in time that depends only on their lengths.
bool equal_secret(std::string_view a, std::string_view b);

// The short name of an approver public key (base64url text): the first 16 hexadecimal
// characters of the SHA-256 of the decoded key. nullopt when the text does not decode.
std::optional<std::string> key_fingerprint(std::string_view public_key);

// True when `signature` (base64url) is a valid Ed25519 signature of `message` by `public_key`
// (base64url of the 32-byte key).
bool verify_signature(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace quvo::node
