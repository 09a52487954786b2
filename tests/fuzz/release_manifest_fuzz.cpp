// The release manifest of an update feed, and the RFC 3339 check of its date. Property: an accepted
// release names a version that is a semantic version.
#include "fuzz_check.h"
#include "platform/update/release_manifest.h"
#include "platform/update/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quvo::fuzz::text_of(data, size);
  const auto release = quvo::platform::read_release_manifest(text, {"linux-x86_64-appimage", "linux-x86_64"});
  if (release) FUZZ_CHECK(quvo::platform::SemVer::parse(release->version).has_value());
  (void)quvo::platform::check_rfc3339(text);
  return 0;
}
