#pragma once
// The release manifest of an update feed: a JSON object naming the newest release (its version,
// notes and publication date) and, per target, the package's URL and minisign signature.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::platform {

struct Release {
  std::string version;  // a semantic version, as the manifest writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  std::string url;                      // the package
  std::string signature;                // Base64 of the package's minisign signature file
};

// Reads `version` (or `name`), `notes`, `pub_date`, and `url` with `signature` from `platforms`,
// taking the first of `targets` that it holds, or from the top level when there is no `platforms`.
std::expected<Release, std::string> read_release_manifest(std::string_view json,
                                                          const std::vector<std::string>& targets);

// Whether `text` is an RFC 3339 date-time; the error is the reason, e.g. "input is out of range".
std::expected<void, std::string> check_rfc3339(std::string_view text);

}  // namespace quvo::platform
