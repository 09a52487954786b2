/*
 * Validates a JSON release manifest and picks the download entry for the running platform, with a
 * strict RFC 3339 check for its pub_date. Cursor walks the timestamp's digits and separators, and
 * check_rfc3339 range-checks each part. read_release_manifest reads version (or name), notes and
 * pub_date from the top level. It then takes url and signature from the top level, or from the
 * first listed target found in platforms.
 */
#include "platform/update/release_manifest.h"

#include "platform/base/json.h"
#include "platform/update/semver.h"

namespace quvo::platform {

namespace {

struct Cursor {
  std::string_view s;
  size_t at = 0;

  // Reads exactly n digits as a number, advancing at; a non-digit fails the whole read.
  std::expected<int, std::string> digits(size_t n) {
    // at never passes s.size(), so this subtraction cannot wrap.
    if (s.size() - at < n) return std::unexpected(std::string("premature end of input"));
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[at++];
      if (c < '0' || c > '9') return std::unexpected(std::string("input contains invalid characters"));
      value = value * 10 + (c - '0');
    }
    return value;
  }
  std::expected<void, std::string> expect(std::string_view one_of) {
    if (at >= s.size()) return std::unexpected(std::string("premature end of input"));
    if (one_of.find(s[at]) == std::string_view::npos)
      return std::unexpected(std::string("input contains invalid characters"));
    ++at;
    return {};
  }
};

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Divisible by 4 but not by 100, or divisible by 400: 1900 gives February 28 days, 2000 gives
  // 29. month must already be within 1 to 12.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A missing or null key answers nullopt without error. A key of the wrong type also answers
// nullopt but records a message, and a later wrong key replaces that message.
std::optional<std::string> optional_text(const Json& doc, const char* key, std::string& error) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) error = std::string("invalid type for `") + key + "`: expected a string";
  return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  // For example, {"a","b"} gives "`a`, `b`".
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + names[i] + "`";
  return out;
}

}  // namespace

std::expected<void, std::string> check_rfc3339(std::string_view text) {
  Cursor c{text};
  const auto part = [&](size_t n, int lo, int hi) -> std::expected<int, std::string> {
    auto v = c.digits(n);
    if (v && (*v < lo || *v > hi)) return std::unexpected(std::string("input is out of range"));
    return v;
  };
  auto year = part(4, 0, 9999);
  if (!year) return std::unexpected(year.error());
  if (auto r = c.expect("-"); !r) return r;
  auto month = part(2, 1, 12);
  if (!month) return std::unexpected(month.error());
  if (auto r = c.expect("-"); !r) return r;
  auto day = part(2, 1, 31);
  if (!day) return std::unexpected(day.error());
  // The day is checked against its month only once the year and month are known, so 31 fails for
  // April and 29 fails for February outside leap years.
  if (*day > days_in_month(*year, *month)) return std::unexpected(std::string("input is out of range"));
  // The date and time may be separated by T, t or a space.
  if (auto r = c.expect("Tt "); !r) return r;
  // Hour 0 to 23 and minute 0 to 59, each followed by a colon; second 0 to 60 allows a leap second
  // and needs no separator after it.
  for (auto [lo, hi, sep] : {std::tuple{0, 23, ":"}, std::tuple{0, 59, ":"}, std::tuple{0, 60, ""}}) {
    if (auto v = part(2, lo, hi); !v) return std::unexpected(v.error());
    if (*sep)
      if (auto r = c.expect(sep); !r) return r;
  }
  // An optional fraction must have at least one digit, with no upper limit on how many.
  if (c.at < text.size() && text[c.at] == '.') {
    ++c.at;
    const size_t start = c.at;
    while (c.at < text.size() && text[c.at] >= '0' && text[c.at] <= '9') ++c.at;
    if (c.at == start) return std::unexpected(std::string("input contains invalid characters"));
  }
  if (c.at >= text.size()) return std::unexpected(std::string("premature end of input"));
  // The offset is Z or z, or a sign followed by HH:MM.
  if (text[c.at] == 'Z' || text[c.at] == 'z') {
    ++c.at;
  } else {
    if (auto r = c.expect("+-"); !r) return r;
    if (auto v = part(2, 0, 23); !v) return std::unexpected(v.error());
    if (auto r = c.expect(":"); !r) return r;
    if (auto v = part(2, 0, 59); !v) return std::unexpected(v.error());
  }
  if (c.at != text.size()) return std::unexpected(std::string("trailing input"));
  return {};
}

std::expected<Release, std::string> read_release_manifest(std::string_view json,
                                                          const std::vector<std::string>& targets) {
  const Json doc = parse_json(json);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(std::string("the release manifest is not a JSON object"));
  Release release;
  std::string error;
  auto version = optional_text(doc, "version", error);
  // name is used only when version is absent or null and has not already raised a type error.
  if (!version && error.empty()) version = optional_text(doc, "name", error);
  if (!error.empty()) return std::unexpected(error);
  if (!version) return std::unexpected(std::string("the release manifest has no `version`"));
  // Parsed only to validate; the text as given is what the Release keeps.
  if (auto parsed = SemVer::parse(*version); !parsed)
    return std::unexpected("invalid value for `version`: " + parsed.error());
  release.version = *version;
  release.notes = optional_text(doc, "notes", error);
  release.pub_date = optional_text(doc, "pub_date", error);
  if (!error.empty()) return std::unexpected(error);
  if (release.pub_date)
    if (auto valid = check_rfc3339(*release.pub_date); !valid)
      return std::unexpected("invalid value for `pub_date`: " + valid.error());

  const Json* entry = &doc;
  std::string where = "the release manifest";
  // When platforms is present and not null, the top-level url and signature are not used.
  if (const auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return std::unexpected(std::string("invalid type for `platforms`: expected an object"));
    entry = nullptr;
    // Targets are tried in order, and the first one present in platforms wins.
    for (const auto& name : targets) {
      if (const auto it = platforms->find(name); it != platforms->end()) {
        entry = &*it;
        where = "`platforms` entry `" + name + "`";
        break;
      }
    }
    // With {"a"} the message reads "the platform `a` was not found…"; with {"a","b"} it reads
    // "none of the platforms `a`, `b` were found…".
    if (!entry)
      return std::unexpected((targets.size() == 1 ? "the platform " : "none of the platforms ") + quoted_list(targets) +
                             (targets.size() == 1 ? " was not" : " were") +
                             " found in the response `platforms` object");
  }
  if (!entry->is_object()) return std::unexpected(where + " is not an object");
  // Both url and signature must be present as strings, or the manifest is rejected.
  for (auto [key, out] : {std::pair{"url", &release.url}, std::pair{"signature", &release.signature}}) {
    const auto it = entry->find(key);
    if (it == entry->end() || !it->is_string()) return std::unexpected(where + " has no `" + key + "` text");
    *out = it->get<std::string>();
  }
  return release;
}

}  // namespace quvo::platform
