// The feed's pieces: version order, the release manifest with its dates and targets, and the feed
// endpoint with its key from the built-in table.
#include <gtest/gtest.h>

#include "core/state.h"
#include "platform/update/release_manifest.h"
#include "platform/update/semver.h"
#include "program/app_info.h"
#include "update/update_feed.h"

namespace {

using quvo::Json;
using quvo::platform::SemVer;

// Walks the list pairwise, so each neighbour is compared both ways. For example, "1.0.0-alpha"
// ranks below "1.0.0" because a pre-release sorts before its release. "1.0.0-beta.2" ranks below
// "1.0.0-beta.11" because numeric identifiers compare as numbers, not text, and "1.10.0" ranks
// above "1.1.0" for the same reason.
TEST(UpdateFeed, SemanticVersionOrder) {
  // Each is lower than the next.
  const char* ascending[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",      "1.0.1",        "1.1.0",         "1.10.0",
                             "2.0.0",      "26.1203.1006"};
  // The i + 1 bound stops one short of the end so ascending[i + 1] stays in range: fourteen
  // entries give thirteen comparisons.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lo = SemVer::parse(ascending[i]), hi = SemVer::parse(ascending[i + 1]);
    // Stops this test before an empty parse result is dereferenced below.
    ASSERT_TRUE(lo && hi) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lo, *hi) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*hi, *lo);
  }
  // Two versions that differ only after '+' compare equal, while text() keeps the build part
  // exactly as written.
  EXPECT_EQ(*SemVer::parse("1.0.0+build.1"), *SemVer::parse("1.0.0+build.2")) << "build metadata has no rank";
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b.7")->text(), "1.2.3-rc.1+b.7");
  // Each must be refused: a missing part, a leading 'v', a leading zero in a core number or in a
  // numeric pre-release identifier, an empty pre-release or build part, an empty number, a
  // trailing space and a non-digit part.
  for (const char* bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1..0", "1.0.0 ", "1.0.x"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(UpdateFeed, PublicationDates) {
  struct Case {
    const char* text;
    const char* reason;  // empty: valid
  };
  // Valid cases cover a leap day, a lower-case 't' with fractional seconds and a numeric offset,
  // and a leap second with a -00:00 offset. Invalid ones are a non-leap February 29, month 13,
  // hour 24, a missing time, a missing offset, a wrong separator and trailing text.
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", ""},
      {"2024-01-01t00:00:00.123456+05:30", ""},
      {"2016-12-31T23:59:60-00:00", ""},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00Z trailing", "trailing input"},
  };
  for (const Case& c : cases) {
    const auto checked = quvo::platform::check_rfc3339(c.text);
    // An empty reason marks a date that must pass, and the error text is printed to show why a
    // valid date was refused.
    if (!*c.reason) {
      EXPECT_TRUE(checked) << c.text << ": " << checked.error();
    } else {
      // ASSERT rather than EXPECT, so error() is read only when the result really holds an error.
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error(), c.reason) << c.text;
    }
  }
}

// read_release_manifest takes the manifest text and an ordered target list, and picks the first
// target present under "platforms". Without "platforms", the top-level url and signature are used.
TEST(UpdateFeed, ManifestMembersAndTargets) {
  const Json entry = {{"url", "https://h/deb"}, {"signature", "c2ln"}};
  const Json plain = {{"url", "https://h/plain"}, {"signature", "c2ln"}};
  // Order matters: the kind-specific key is tried before the generic one, so it wins when both
  // entries exist.
  const std::vector<std::string> deb_first = {"linux-x86_64-deb", "linux-x86_64"};
  struct Case {
    const char* what;
    Json manifest;
    std::vector<std::string> targets;
    std::string want_url;    // empty: an error
    std::string want_error;  // part of the error
  };
  // Error cases match part of the message; with one target it names that target alone, with
  // several it lists them all in the order given.
  const Case cases[] = {
      {"kind-specific entry first",
       {{"version", "1.3.0"}, {"platforms", {{"linux-x86_64", plain}, {"linux-x86_64-deb", entry}}}},
       deb_first,
       "https://h/deb",
       ""},
      {"plain entry when the kind has none",
       {{"version", "1.3.0"}, {"platforms", {{"linux-x86_64", plain}}}},
       deb_first,
       "https://h/plain",
       ""},
      {"top level without platforms",
       {{"name", "1.3.0"}, {"url", "https://h/top"}, {"signature", "c2ln"}},
       {"linux-x86_64"},
       "https://h/top",
       ""},
      {"no entry for any target",
       {{"version", "1.3.0"}, {"platforms", {{"darwin-aarch64", plain}}}},
       deb_first,
       "",
       "none of the platforms `linux-x86_64-deb`, `linux-x86_64` were found in the response `platforms` object"},
      {"one target missing",
       {{"version", "1.3.0"}, {"platforms", Json::object()}},
       {"linux-x86_64"},
       "",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"invalid pub_date",
       {{"version", "1.3.0"}, {"pub_date", "2024-02-30T00:00:00Z"}, {"platforms", {{"linux-x86_64", plain}}}},
       {"linux-x86_64"},
       "",
       "invalid value for `pub_date`: input is out of range"},
      {"no version",
       {{"platforms", {{"linux-x86_64", plain}}}},
       {"linux-x86_64"},
       "",
       "the release manifest has no `version`"},
      {"version not semantic",
       {{"version", "v1.3"}, {"url", "u"}, {"signature", "s"}},
       {"linux-x86_64"},
       "",
       "invalid value for `version`"},
      {"entry without signature",
       {{"version", "1.3.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}},
       {"linux-x86_64"},
       "",
       "`platforms` entry `linux-x86_64` has no `signature` text"},
      {"not an object", Json::array({1}), {"linux-x86_64"}, "", "the release manifest is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The manifest goes in as serialized text through dump(), not as a parsed object.
    const auto release = quvo::platform::read_release_manifest(c.manifest.dump(), c.targets);
    if (!c.want_url.empty()) {
      ASSERT_TRUE(release) << release.error();
      EXPECT_EQ(release->url, c.want_url);
      // Every success case yields 1.3.0, including the top-level case that carries it under "name"
      // rather than "version".
      EXPECT_EQ(release->version, "1.3.0");
    } else {
      ASSERT_FALSE(release);
      EXPECT_NE(release.error().find(c.want_error), std::string::npos) << release.error();
    }
  }
  // Without "platforms" the single target "x" is never looked up; notes and a valid pub_date are
  // read alongside the top-level url.
  const auto noted = quvo::platform::read_release_manifest(
      R"({"version":"1.3.0","notes":"Faster.","pub_date":"2025-01-02T03:04:05Z","url":"u","signature":"s"})", {"x"});
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->notes, "Faster.");
}

// updater_target reads the key table, a JSON object from environment to key text, and takes the
// entry for env. It joins base, env and "latest-<os>-<arch>.json" into the endpoint. A missing,
// empty or non-text key, a broken table or a base that is not a URL gives no target.
TEST(UpdateFeed, TargetFromTheKeyTable) {
  const std::string key(152, 'K');
  const std::string base = "https://morlu.ai/files/desktop";
  struct Case {
    const char* what;
    std::string table, base, env;
    std::string want_endpoint;  // empty: no target
  };
  // The staging key differs from production's only by its leading 'S', so each case shows which
  // entry was picked; the trailing newline shows a table may end with one.
  const std::string table = Json{{"staging", "S" + key}, {"production", key}}.dump() + "\n";
  const Case cases[] = {
      {"production", table, base, "production", base + "/production/latest-linux-x86_64.json"},
      {"staging", table, base, "staging", base + "/staging/latest-linux-x86_64.json"},
      {"an empty production key", Json{{"staging", key}, {"production", ""}}.dump(), base, "production", ""},
      {"a key that is not text", Json{{"production", 7}}.dump(), base, "production", ""},
      {"no such environment", table, base, "local", ""},
      {"a broken table", "{\"production\":", base, "production", ""},
      {"a base that is not a URL", table, "not a url", "production", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = quvo::updater_target(c.table, c.base, c.env, "linux", "x86_64");
    if (c.want_endpoint.empty()) {
      EXPECT_FALSE(target);
    } else {
      ASSERT_TRUE(target);
      EXPECT_EQ(target->endpoint.href(), c.want_endpoint);
      // The key must come from the chosen environment's entry, not from production's alone.
      EXPECT_EQ(target->pubkey, c.env == "staging" ? "S" + key : key);
    }
  }
}

// A source build has empty keys, and a test program runs from the build tree, which cannot install
// an update: nothing is offered and every check says so.
TEST(UpdateFeed, ThisBuildsFeedAgreesEverywhere) {
  // A production feed exists exactly when the built-in production key is non-empty.
  const bool has_feed = quvo::production_update_target().has_value();
  const Json keys = Json::parse(quvo::updater_pubkeys());
  EXPECT_EQ(has_feed, !keys["production"].get<std::string>().empty());
  EXPECT_FALSE(quvo::installed_package()) << "a build tree";
  // Both a feed and an installed package are needed; installed_package is false from a build tree,
  // so the refusal branch below runs here.
  const bool configured = has_feed && quvo::installed_package();
  EXPECT_EQ(quvo::updates_offered(), configured);
  quvo::AppState state;
  EXPECT_EQ(quvo::app_info(state)["updatesConfigured"], configured);
  if (!configured) {
    // build_updater refuses with a fixed message when nothing is configured.
    const auto updater = quvo::build_updater();
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error(), "Updates are not set up in this build.");
  }
  // The files base must be an https URL whatever the build's keys are.
  EXPECT_TRUE(quvo::update_files_base().starts_with("https://"));
}

}  // namespace
