#pragma once
// Semantic versions (major.minor.patch, an optional pre-release after "-" and build metadata after
// "+") and their order of precedence, where build metadata plays no part.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::platform {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;

  // Strict: no leading "v", no leading zeros in numbers, no empty identifiers. The error names
  // what is wrong, e.g. "unexpected character 'x' after the patch version".
  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string text() const;
};

// Precedence: a pre-release sorts before its release; build metadata is ignored.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
// Equal precedence (so 1.0.0+a == 1.0.0+b).
bool operator==(const SemVer& a, const SemVer& b);

}  // namespace quvo::platform
