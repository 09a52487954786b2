// Update figures on a 100 MB package: verifying its minisign signature beside `minisign -V` on the
// same file, and downloading it from a local HTTPS server (test CA) beside `curl`, in one run.
// Usage: update_bench [rounds]
#include <chrono>
#include <cstdio>
#include <random>

#include "platform/update/updater.h"
#include "summary.h"
#include "support/update_fixture.h"

namespace {

using quvo::bench::amount;
using quvo::bench::median_ms;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "update_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  quvo::test::SigningKey key;
  quvo::test::UpdateServer server;
  std::string package(100u << 20, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= package.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(package.data() + i, &word, 8);
  }
  server.folder().write("package", package);
  const auto file = server.folder() / "package";
  const std::string sig_text = key.sign_file(file, "timestamp:1\tfile:package\tversion:2.0.0");
  server.folder().write("package.minisig", sig_text);
  server.routes({{"/package", {{"file", "package"}}}});

  quvo::platform::updater::Config config;
  config.endpoints = {server.url("/latest.json")};
  config.pubkey = key.public_key();
  config.current_version = "1.0.0";
  config.ca_file = server.ca_file();
  config.limits.max_package = 256u << 20;
  const auto updater = quvo::platform::updater::Updater::build(config);
  must(bool(updater), "building the updater");
  const quvo::platform::Release release{"2.0.0", std::nullopt, std::nullopt, server.url("/package"),
                                        quvo::test::base64(sig_text)};

  // Verifying: the updater verifies the package it holds in memory; minisign reads it from the file
  // (from the page cache). Reading the file first is shown beside it.
  const std::string minisign = "minisign -V -q -p " + quvo::test::quoted(key.public_key_file()) + " -m " +
                               quvo::test::quoted(file) + " -x " +
                               quvo::test::quoted(server.folder() / "package.minisig");
  must(quvo::test::run_shell(minisign) == 0, "minisign -V");
  const double minisign_ms = median_ms(rounds, [&] { must(quvo::test::run_shell(minisign) == 0, "minisign -V"); });
  const double verify_ms = median_ms(rounds, [&] { must(bool(updater->verify(release, package)), "verifying"); });
  const double read_verify_ms =
      median_ms(rounds, [&] { must(bool(updater->verify(release, quvo::test::file_text(file))), "verifying"); });
  std::printf(
      "verify 100 MB: in memory %.1f ms, read from the file and verified %.1f ms, minisign -V %.1f ms "
      "(median of %d)\n",
      verify_ms, read_verify_ms, minisign_ms, rounds);

  // Downloading: the updater's whole download (into memory, the hash computed as it arrives, then the
  // signature checked) beside curl writing to /dev/null.
  const std::string curl =
      "curl -sS -f --cacert " + quvo::test::quoted(server.ca_file()) + " -o /dev/null " + server.url("/package");
  must(quvo::test::run_shell(curl) == 0, "curl");
  const double curl_ms = median_ms(rounds, [&] { must(quvo::test::run_shell(curl) == 0, "curl"); });
  const double download_ms = median_ms(rounds, [&] { must(bool(updater->download(release)), "downloading"); });
  std::printf("download 100 MB: updater %.1f ms (with verification), curl %.1f ms (median of %d)\n", download_ms,
              curl_ms, rounds);

  quvo::bench::summary("verify a 100 MB package held in memory, median", amount(verify_ms, "ms"),
                       "minisign -V " + amount(minisign_ms, "ms"), verify_ms / minisign_ms, "<= 1.1x");
  quvo::bench::summary("download and verify a 100 MB package over HTTPS, median", amount(download_ms, "ms"),
                       "curl to /dev/null " + amount(curl_ms, "ms"), download_ms / curl_ms, "<= 1.3x");
  return 0;
}
