/*
 * Parses semantic-version text in three steps. It splits off build metadata at the first "+", then
 * the pre-release at the first "-" of what remains, then the three numbers. It also orders
 * versions by precedence, comparing pre-release identifiers numerically when both are digits and
 * by byte order otherwise.
 */
#include "platform/update/semver.h"

#include <charconv>

namespace quvo::platform {

namespace {

// An empty string is not digits, so an empty identifier never counts as numeric.
bool is_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool is_identifier(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                           std::string_view::npos;
}

// This rejects "01" but accepts "0". Because the text is already known to be digits, from_chars
// fails only on overflow, so "18446744073709551616" is reported as too large.
std::expected<uint64_t, std::string> number(std::string_view s, const char* what) {
  if (s.empty()) return std::unexpected(std::string("empty ") + what + " version");
  if (!is_digits(s)) return std::unexpected(std::string("the ") + what + " version is not a number");
  if (s.size() > 1 && s[0] == '0') return std::unexpected(std::string("leading zero in the ") + what + " version");
  uint64_t n = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc())
    return std::unexpected(std::string("the ") + what + " version is too large");
  return n;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool numeric_rule,
                                                                 const char* what) {
  std::vector<std::string> out;
  while (true) {
    // substr with npos takes the rest of the text, so the last identifier is handled by the same
    // pass. The empty pieces in "a..b" or "a." fail is_identifier.
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (!is_identifier(id)) return std::unexpected(std::string("invalid ") + what + " identifier");
    // Pre-release identifiers may not have leading zeros, so "-01" fails, while "-0a" passes
    // because it is not all digits. Build identifiers may keep them, as in "+001".
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected(std::string("leading zero in a numeric ") + what + " identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // For example, "10" beats "9" because its length 2 exceeds 1.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros, so longer is larger
    return a.compare(b) <=> 0;
  }
  // Numeric identifiers sort below alphanumeric ones, so "1" comes before "alpha".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build is split off first because it may itself contain "-", as in "1.0.0+a-b". Its
  // identifiers are only validated; the build is stored as raw text.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false, "build");
    if (!build) return std::unexpected(build.error());
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // The first "-" left starts the pre-release, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true, "pre-release");
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  const size_t first = text.find('.');
  const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected(std::string("expected major.minor.patch"));
  auto major = number(text.substr(0, first), "major");
  auto minor = number(text.substr(first + 1, second - first - 1), "minor");
  auto patch = number(text.substr(second + 1), "patch");
  // All three numbers are parsed first, and the first failure in major, minor, patch order is the
  // one reported.
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its pre-releases, so 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // When one list is a prefix of the other, the longer wins, so 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

// Two versions that differ only in build are equal here even though their text() differs.
bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace quvo::platform
