/*
 * Implements Updater. build validates the configuration once. check fetches the manifest from each
 * endpoint in order and returns a release only when it is newer than the running version. download
 * fetches the package and verifies it before returning it. Both requests share request_options,
 * and HTTP failure kinds become sentences that name the configured limits. Every signature outcome
 * passes through check_verified, which applies the signed-version rule.
 */
#include "platform/update/updater.h"

#include <algorithm>
#include <chrono>

#include "platform/base/log.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/update/background_hash.h"
#include "platform/update/semver.h"

namespace quvo::platform::updater {

namespace {

constexpr int kMaxRedirects = 5;

// Whole mebibytes, rounded down: 1u << 20 gives "1 MiB" and 256u << 20 gives "256 MiB".
std::string mebibytes(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// "30 minutes", "30 seconds": how long a request may take, as a person reads it.
std::string duration_text(std::chrono::milliseconds time) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(time).count();
  // Minutes are used only for a whole count of at least two. For example, 1800000 ms prints "30
  // minutes", 60000 ms prints "60 seconds", and 500 ms prints "1 second".
  if (minutes >= 2 && time % std::chrono::minutes(1) == std::chrono::milliseconds(0))
    return std::to_string(minutes) + " minutes";
  const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(time).count());
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string status_text(uint16_t status) {
  const std::string_view phrase = http::reason_phrase(status);
  // A status without a reason phrase prints as the number alone.
  return std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
}

// The settings both of the feed's requests share: the connection limits, the redirects, the CA file.
http::GetOptions request_options(const Config& config, std::chrono::milliseconds timeout, size_t max_body,
                                 const char* accept) {
  http::GetOptions options;
  options.timeout = timeout;
  options.connect_timeout = config.limits.connect_timeout;
  options.max_body = max_body;
  options.judge_rate_after = config.limits.judge_rate_after;
  options.rate_window = config.limits.rate_window;
  // The header list is assigned, not appended to, so Accept is the only header set here.
  options.headers = {{"Accept", accept}};
  options.max_redirects = kMaxRedirects;
  options.ca_file = config.ca_file;
  return options;
}

}  // namespace

std::string_view kind_name(PackageKind kind) { return kind == PackageKind::AppImage ? "appimage" : "deb"; }

std::expected<Updater, std::string> Updater::build(Config config) {
  for (const auto& endpoint : config.endpoints) {
    const auto url = Url::parse(endpoint);
    // An endpoint that does not parse as a URL gets the same https message.
    if (!url || url->scheme() != "https")
      return std::unexpected(std::string("The configured updater endpoint must use a secure protocol like `https`."));
  }
  if (config.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  auto key = minisign::decode_public_key(config.pubkey);
  if (!key) return std::unexpected("The updater's public key cannot be read: " + key.error() + ".");
  // The current version is only validated here; check parses it again on each call.
  if (auto current = SemVer::parse(config.current_version); !current)
    return std::unexpected("The program's version is not a semantic version: " + current.error() + ".");
  return Updater(std::move(config), *key);
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::vector<std::string> targets;
  // The kind-specific name is looked up first. With target "linux-x86_64" and kind Deb, the
  // targets are "linux-x86_64-deb" and then "linux-x86_64".
  if (config_.kind) targets.push_back(config_.target + "-" + std::string(kind_name(*config_.kind)));
  targets.push_back(config_.target);
  auto options =
      request_options(config_, config_.limits.manifest_timeout, config_.limits.max_manifest, "application/json");
  // Only the last endpoint's transport failure is kept. A non-2xx answer leaves it unchanged, so
  // if all answers are non-2xx the default message is used.
  std::optional<std::string> failure;
  for (const auto& endpoint : config_.endpoints) {
    auto answer = http::get(endpoint, options);
    if (!answer) {
      failure = answer.error().kind == http::Error::Kind::TooLarge
                    ? "The release manifest is larger than " + mebibytes(config_.limits.max_manifest) + "."
                : answer.error().kind == http::Error::Kind::TooSlow
                    ? "The release manifest arrives too slowly to finish in time."
                : answer.error().kind == http::Error::Kind::Unfinished
                    ? "The release manifest was still arriving after " +
                          duration_text(config_.limits.manifest_timeout) + ", so the check was stopped."
                    : answer.error().message;
      continue;
    }
    // A 204 from any endpoint ends the check with no update, without trying the rest.
    if (answer->status == 204) return std::nullopt;
    if (answer->status < 200 || answer->status > 299) {
      log_warn(platform_log_target("updater"),
               "update endpoint " + endpoint + " answered with status " + status_text(answer->status));
      continue;
    }
    // The first endpoint with a 2xx answer decides. An unreadable manifest is an error, not a
    // reason to try the next endpoint.
    auto release = read_release_manifest(answer->body, targets);
    if (!release) return std::unexpected(release.error());
    const auto offered = SemVer::parse(release->version);
    const auto current = SemVer::parse(config_.current_version);
    // Comparison is by precedence, so a release that differs only in build metadata is not newer.
    if (*offered > *current) return std::optional<Release>(std::move(*release));
    return std::nullopt;
  }
  // This is reached only when no endpoint answered with 2xx or 204.
  return std::unexpected(failure.value_or("Could not fetch a valid release JSON from the remote"));
}

namespace {

std::expected<minisign::Signature, std::string> release_signature(const Release& release) {
  auto signature = minisign::decode_signature(release.signature);
  if (!signature) return std::unexpected("The update signature cannot be read: " + signature.error() + ".");
  return signature;
}

}  // namespace

std::expected<void, std::string> Updater::check_verified(const Release& release,
                                                         const std::expected<std::string, std::string>& comment) const {
  if (!comment) return std::unexpected("The update signature is not valid: " + comment.error() + ".");
  // With require_signed_version off, any valid signature is accepted, whatever version its trusted
  // comment names.
  if (!config_.require_signed_version) return {};
  return minisign::check_signed_version(*comment, release.version);
}

std::expected<void, std::string> Updater::verify(const Release& release, std::string_view bytes) const {
  auto signature = release_signature(release);
  if (!signature) return std::unexpected(signature.error());
  return check_verified(release, minisign::verify(bytes, *signature, key_));
}

std::expected<std::string, std::string> Updater::download(const Release& release) const {
  const auto url = Url::parse_limited(release.url);
  if (!url) return std::unexpected("The update download URL is not valid: " + url.error() + ".");
  // The signature is decoded before fetching, so bad signature text fails without a download.
  // Decoding first also lets the signature's prehashed flag choose how the body is checked.
  auto signature = release_signature(release);
  if (!signature) return std::unexpected(signature.error());
  // An http URL only draws a warning. Its redirects may then go to http or https, while redirects
  // from an https URL must stay on https.
  const bool https = url->scheme() == "https";
  if (!https)
    log_warn(platform_log_target("updater"),
             "the update download URL " + release.url + " does not use the `https` protocol");
  auto options =
      request_options(config_, config_.limits.download_timeout, config_.limits.max_package, "application/octet-stream");
  // Only the download gets the stall limits; the manifest request has none.
  options.stall_bytes_per_second = config_.limits.stall_bytes_per_second;
  options.stall_time = config_.limits.stall_time;
  options.redirect_protocols = https ? "https" : "http,https";
  // A prehashed signature signs the file's hash, which is computed on a thread of its own while the
  // file arrives, from the bytes where the download keeps them; it is done before the download lets
  // them go.
  std::optional<minisign::BackgroundHash> hash;
  std::array<unsigned char, 64> digest{};
  // For a prehashed signature the body is hashed piece by piece as it arrives. verify_hash then
  // checks that digest instead of the body.
  if (signature->prehashed) {
    hash.emplace();
    options.on_piece = [&hash](std::string_view piece) { hash->update(piece); };
    options.on_end = [&hash, &digest] { digest = hash->finish(); };
  }
  auto answer = http::get(url->href(), options);
  if (!answer) {
    if (answer.error().kind == http::Error::Kind::TooLarge)
      return std::unexpected("The update package is larger than " + mebibytes(config_.limits.max_package) + ".");
    if (answer.error().kind == http::Error::Kind::TooSlow)
      return std::unexpected(std::string("The update package arrives too slowly to finish in time."));
    if (answer.error().kind == http::Error::Kind::Unfinished)
      return std::unexpected("The update package was still arriving after " +
                             duration_text(config_.limits.download_timeout) + ", so the download was stopped.");
    return std::unexpected(answer.error().message);
  }
  // Unlike in check, a non-2xx status is an error at once, and a 204 is refused as well.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("Download request failed with status: " + status_text(answer->status));
  const auto verified = check_verified(release, hash ? minisign::verify_hash(digest, *signature, key_)
                                                     : minisign::verify(answer->body, *signature, key_));
  if (!verified) return std::unexpected(verified.error());
  // The body is moved out, so the package is not copied again on return.
  return std::move(answer->body);
}

}  // namespace quvo::platform::updater
