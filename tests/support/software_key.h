#pragma once
// An approver key in software: Ed25519 through libsodium, signing without asking anyone. Linux has no
// platform key, so tests use this one to show that what a key would sign is what the node checks.
#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "computer/approver.h"

namespace quvo::test {

class SoftwareKey : public ApprovalKey {
 public:
  SoftwareKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_.data(), secret_.data());
  }
  // When set, every signing ends with this error, as a prompt the user cancels or a broken key would.
  std::optional<ApprovalKeyError> refuse;
  std::vector<std::string> prompts;

  std::expected<void, ApprovalKeyError> create() override { return {}; }
  std::expected<std::string, ApprovalKeyError> public_key() override { return base64url(public_); }
  std::expected<std::vector<uint8_t>, ApprovalKeyError> sign(std::span<const uint8_t> payload,
                                                             std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (refuse) return std::unexpected(*refuse);
    std::vector<uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, payload.data(), payload.size(), secret_.data());
    return sig;
  }

 private:
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace quvo::test
