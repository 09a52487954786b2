// Release signatures made at test time with the real minisign, checked the way a download is.
#include <gtest/gtest.h>

#include "platform/update/minisign.h"
#include "platform/update/updater.h"
#include "support/update_fixture.h"

namespace {

using quvo::platform::Release;
using quvo::platform::updater::Config;
using quvo::platform::updater::Updater;

// Replaces line `index` of a signature file with what `edit` makes of it.
std::string edit_line(const std::string& sig, size_t index, const std::function<std::string(std::string)>& edit) {
  // Reads the text line by line and writes every line back with a trailing newline, the edited one
  // included, so the result always ends in a newline even when the input did not. An index past
  // the last line returns the text unchanged apart from that newline.
  std::istringstream in(sig);
  std::string out, line;
  for (size_t i = 0; std::getline(in, line); ++i) out += (i == index ? edit(line) : line) + "\n";
  return out;
}

// Flips one bit of the Ed25519 signature inside the signature line.
std::string flip_signature_byte(std::string line) {
  // Decoded Base64 is shorter than its text, so a buffer of the line's length is large enough; the
  // resize below trims it to the decoded length.
  std::string raw(line.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(), line.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  // Byte 40 lies past the leading algorithm and key id bytes of a minisign signature line, so the
  // key id still matches and only the signature check fails, giving "does not match the file".
  raw[40] ^= 1;
  return quvo::test::base64(raw);
}

TEST(UpdateSignature, MinisignSignaturesTable) {
  const quvo::test::SigningKey key, other_key;
  // The literal is split after \x7f because a following "E" would otherwise be read as part of the
  // hex escape.
  const std::string package =
      "\x7f"
      "ELF a release package\n" +
      std::string(5000, 'p');
  // Its version field, 1.3.0, equals the version the release announces at verification, so only
  // cases that sign a different comment or edit it trip the version rules.
  const std::string good_comment = "timestamp:1760000000\tfile:quvo-ai_1.3.0_amd64.deb\tversion:1.3.0";
  struct Case {
    const char* what;
    std::string signature;  // the signature file
    std::string data;
    std::string want_error;  // empty: verified
  };
  const std::string good = key.sign(package, good_comment);
  // Every want_error is searched for as a substring of the error, so most cases name just the
  // distinguishing phrase. The tampering cases all start from good, so the edit is the only
  // difference from a passing signature.
  const Case cases[] = {
      {"good, prehashed", good, package, ""},
      {"good, legacy", key.sign(package, good_comment, /*legacy=*/true), package, ""},
      {"no version in the trusted comment", key.sign(package, "timestamp:1760000000\tfile:x.deb"), package,
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
       "Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"signed for another version", key.sign(package, "timestamp:1\tversion:1.2.9"), package,
       "The update was signed for version 1.2.9 but the update endpoint announced version 1.3.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"another key", other_key.sign(package, good_comment), package, "made with another key"},
      {"a flipped byte in the file", good, std::string(package).replace(3, 1, "X"), "does not match the file"},
      {"a flipped byte in the signature", edit_line(good, 1, flip_signature_byte), package, "does not match the file"},
      {"a changed trusted comment", edit_line(good, 2, [](std::string l) { return l.replace(l.size() - 1, 1, "1"); }),
       package, "signature of the trusted comment is invalid"},
      {"not a signature file", "untrusted comment: x\nnonsense\n", package, "not a minisign signature"},
  };
  Config config;
  config.endpoints = {"https://127.0.0.1/latest.json"};
  config.pubkey = key.public_key();
  config.current_version = "1.2.0";
  const auto updater = Updater::build(config);
  // Every case goes through this one built updater, so the build must succeed; its error is
  // printed if it does not.
  ASSERT_TRUE(updater) << updater.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The signature is carried as Base64 of the whole signature file, comment lines included, next
    // to the announced version 1.3.0.
    const Release release{"1.3.0", std::nullopt, std::nullopt, "https://127.0.0.1/p", quvo::test::base64(c.signature)};
    const auto verified = updater->verify(release, c.data);
    if (c.want_error.empty()) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      // ASSERT ends the case on an unexpected success, so error() is read only from a failed
      // result.
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().find(c.want_error), std::string::npos) << verified.error();
    }
  }
}

TEST(UpdateSignature, VersionRuleFollowsTheSetting) {
  const quvo::test::SigningKey key;
  const std::string package = "package";
  Config config;
  config.endpoints = {"https://127.0.0.1/latest.json"};
  config.pubkey = key.public_key();
  config.current_version = "1.0.0";
  // With the rule off, a comment holding only a timestamp is enough; the table's third case shows
  // the same kind of comment refused when the rule is on.
  config.require_signed_version = false;
  const auto updater = Updater::build(config);
  ASSERT_TRUE(updater);
  const Release release{"2.0.0", std::nullopt, std::nullopt, "https://x/p",
                        quvo::test::base64(key.sign(package, "timestamp:1"))};
  EXPECT_TRUE(updater->verify(release, package)) << "no version needed when the setting is off";
}

TEST(UpdateSignature, BuildRefusesBadSettings) {
  const quvo::test::SigningKey key;
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey, version, want;
  };
  const Case cases[] = {
      {{}, key.public_key(), "1.0.0", "Updater does not have any endpoints set."},
      {{"http://127.0.0.1/latest.json"},
       key.public_key(),
       "1.0.0",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{"https://127.0.0.1/l.json", "ftp://x/l.json"},
       key.public_key(),
       "1.0.0",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{"https://127.0.0.1/l.json"}, "bm90IGEga2V5", "1.0.0", "The updater's public key cannot be read"},
      {{"https://127.0.0.1/l.json"}, key.public_key(), "1.0", "The program's version is not a semantic version"},
  };
  for (const Case& c : cases) {
    Config config;
    config.endpoints = c.endpoints;
    config.pubkey = c.pubkey;
    config.current_version = c.version;
    const auto built = Updater::build(config);
    ASSERT_FALSE(built) << c.want;
    // Messages are matched as a prefix, so detail after them does not matter. The third case shows
    // that one non-https endpoint fails the build even when another endpoint is https.
    EXPECT_TRUE(built.error().starts_with(c.want)) << built.error();
  }
}

}  // namespace
