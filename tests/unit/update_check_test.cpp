// Checking the feed and downloading a release from a local HTTPS server with a test CA; the update
// gate and the pending-release slot around them; installing what is pending.
#include <gtest/gtest.h>

#include <future>

#include "core/state.h"
#include "support/update_fixture.h"
#include "update/update.h"

namespace {

using quvo::Json;
using quvo::PendingUpdate;
using quvo::platform::updater::Config;
using quvo::platform::updater::Updater;

constexpr const char* kRunning = "1.2.0";

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() { server.folder().write("pkg-big", std::string(3u << 20, 'b')); }

  static std::string package(const std::string& version) { return "package of " + version + std::string(4096, '.'); }

  // A manifest offering `version` at /pkg-<version>, signed for `signed_version`.
  Json manifest(const std::string& version, const std::string& signed_version = "") {
    const std::string sig =
        key.sign(package(version), "timestamp:1\tversion:" + (signed_version.empty() ? version : signed_version));
    return {{"version", version},
            {"notes", "Notes of " + version},
            {"pub_date", "2025-06-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url("/pkg-" + version)}, {"signature", quvo::test::base64(sig)}}}}}};
  }
  // Serves `latest` at /latest.json and each package under its own path; `overrides` replaces routes.
  void serve(const Json& latest, const Json& overrides = Json::object()) {
    Json routes = {{"/latest.json", {{"body", latest.dump()}}}};
    for (const std::string v : {"1.3.0", "1.1.0", "1.2.0", "1.3.0+b"}) {
      server.folder().write("pkg-" + v, package(v));
      routes["/pkg-" + v] = {{"file", "pkg-" + v}};
    }
    for (const auto& [path, route] : overrides.items()) routes[path] = route;
    server.routes(routes);
  }
  quvo::UpdaterSource source(std::function<void(Config&)> adjust = nullptr) {
    return [this, adjust]() {
      Config config;
      config.endpoints = {server.url("/latest.json")};
      config.pubkey = key.public_key();
      config.current_version = kRunning;
      config.target = "linux-x86_64";
      config.ca_file = server.ca_file();
      config.limits.stall_bytes_per_second = 1024;
      config.limits.stall_time = std::chrono::seconds(1);
      config.limits.max_package = 1u << 20;
      if (adjust) adjust(config);
      return Updater::build(config);
    };
  }
  size_t downloads_of(const std::string& path) {
    size_t n = 0;
    for (const Json& r : server.requests()) n += r["path"] == path;
    return n;
  }

  quvo::test::SigningKey key;
  quvo::test::UpdateServer server;
  quvo::AppState state;
};

TEST_F(UpdateCheck, FeedAnswersTable) {
  struct Case {
    const char* what;
    Json latest;       // served at /latest.json
    Json routes;       // routes replaced
    std::string want;  // "none", "1.3.0" (an update) or part of the error
  };
  Json no_target = manifest("1.3.0");
  no_target["platforms"].erase("linux-x86_64");
  no_target["platforms"]["darwin-aarch64"] = {{"url", "u"}, {"signature", "s"}};
  Json bad_date = manifest("1.3.0");
  bad_date["pub_date"] = "2025-06-31T10:00:00Z";
  const Case cases[] = {
      {"200, newer", manifest("1.3.0"), {}, "1.3.0"},
      {"200, the same version", manifest(kRunning), {}, "none"},
      {"200, older", manifest("1.1.0"), {}, "none"},
      {"204", nullptr, {{"/latest.json", {{"status", 204}}}}, "none"},
      {"404", nullptr, {{"/latest.json", {{"status", 404}}}}, "Could not fetch a valid release JSON from the remote"},
      {"500",
       nullptr,
       {{"/latest.json", {{"status", 500}, {"body", "oops"}}}},
       "Could not fetch a valid release JSON from the remote"},
      {"a manifest without the target",
       no_target,
       {},
       "`linux-x86_64` was not found in the response `platforms` object"},
      {"an invalid pub_date", bad_date, {}, "invalid value for `pub_date`: input is out of range"},
      {"a manifest that is not JSON", nullptr, {{"/latest.json", {{"body", "<html>"}}}}, "not a JSON object"},
      {"signed for another version", manifest("1.3.0", "1.4.0"), {}, "The update was signed for version 1.4.0 but"},
      {"package missing",
       manifest("1.3.0"),
       {{"/pkg-1.3.0", {{"status", 404}}}},
       "Download request failed with status: 404 Not Found"},
      {"package over the size limit, announced",
       manifest("1.3.0"),
       {{"/pkg-1.3.0", {{"file", "pkg-big"}}}},
       "The update package is larger than 1 MiB."},
      {"package over the size limit, chunked",
       manifest("1.3.0"),
       {{"/pkg-1.3.0", {{"file", "pkg-big"}, {"chunked", true}}}},
       "The update package is larger than 1 MiB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state.pending_update.swap(std::nullopt);
    serve(c.latest.is_null() ? Json::object() : c.latest, c.routes);
    const auto outcome = quvo::check_and_download_update(state, source());
    const auto pending = state.pending_update.copy();
    if (c.want == "none") {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_FALSE(*outcome);
      EXPECT_FALSE(pending);
    } else if (c.want == "1.3.0") {
      ASSERT_TRUE(outcome) << outcome.error().message;
      ASSERT_TRUE(*outcome);
      EXPECT_EQ(quvo::to_json(**outcome), (Json{{"version", "1.3.0"}, {"notes", "Notes of 1.3.0"}}));
      ASSERT_TRUE(pending);
      EXPECT_EQ(pending->bytes, package("1.3.0"));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message.find(c.want), std::string::npos) << outcome.error().message;
      EXPECT_FALSE(pending);
    }
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["accept"], "application/json");
  for (const Json& r : requests) {
    if (r["path"] == "/pkg-1.3.0") {
      EXPECT_EQ(r["accept"], "application/octet-stream");
    }
  }
}

TEST_F(UpdateCheck, StalledDownloadTimesOutAndReleasesTheGate) {
  serve(manifest("1.3.0"), {{"/pkg-1.3.0", {{"stall", 5000}}}});
  const auto stalled = quvo::check_and_download_update(state, source());
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message.find("too slow"), std::string::npos) << stalled.error().message;
  // The gate is free again: the next check does not wait and completes.
  serve(manifest("1.3.0"));
  auto next = std::async(std::launch::async, [&] { return quvo::check_and_download_update(state, source()); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto outcome = next.get();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "none" : outcome.error().message);
}

// A download that slows to a trickle is given up by its recent rate, with or without a length, and
// one still arriving when its time runs out says so rather than that the server did not answer.
TEST_F(UpdateCheck, SlowDownloadsEndWithWhatHappened) {
  struct Case {
    const char* what;
    std::function<void(Config&)> limits;
    const char* want;
  } cases[] = {
      {"5 KB/s without a length, judged by its recent rate",
       [](Config& c) {
         c.limits.judge_rate_after = std::chrono::milliseconds(300);
         c.limits.rate_window = std::chrono::milliseconds(300);
         c.limits.download_timeout = std::chrono::seconds(60);  // the 1 MiB cap needs 17 KB/s
       },
       "The update package arrives too slowly to finish in time."},
      {"still arriving when the time runs out",
       [](Config& c) {
         c.limits.judge_rate_after = std::chrono::milliseconds(0);
         c.limits.download_timeout = std::chrono::seconds(1);
       },
       "The update package was still arriving after 1 second, so the download was stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(manifest("1.3.0"), {{"/pkg-1.3.0", {{"trickle", 50000}}}});  // 10 s at 5 KB/s, then complete
    const auto outcome = quvo::check_and_download_update(state, source(c.limits));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.want);
    EXPECT_FALSE(state.pending_update.copy());
  }
}

// A check that finds another one holding the gate answers at once: the release already downloaded
// when there is one, else that a check is running; it never waits behind the other's download.
TEST_F(UpdateCheck, CheckFindingTheGateHeldAnswersAtOnce) {
  serve(manifest("1.3.0"));
  for (const bool pending_before : {false, true}) {
    SCOPED_TRACE(pending_before ? "a release pending" : "nothing pending");
    (void)state.pending_update.swap(
        pending_before ? std::optional(PendingUpdate{{"1.2.5", "Notes", std::nullopt, "u", "s"}, "bytes"})
                       : std::nullopt);
    state.update_gate.lock();  // as another check would, for its whole download
    auto second = std::async(std::launch::async, [&] { return quvo::check_and_download_update(state, source()); });
    const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    state.update_gate.unlock();
    ASSERT_TRUE(answered) << "the check waited for the gate";
    const auto outcome = second.get();
    if (pending_before) {
      ASSERT_TRUE(outcome && *outcome);
      EXPECT_EQ(quvo::to_json(**outcome), (Json{{"version", "1.2.5"}, {"notes", "Notes"}}));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), (quvo::CheckError{quvo::CheckError::Kind::AlreadyRunning,
                                                   "Quvo AI is already checking for updates. Try again in a moment."}));
    }
  }
  // With the gate free the check runs and downloads.
  const auto outcome = quvo::check_and_download_update(state, source());
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "none" : outcome.error().message);
  EXPECT_EQ((*outcome)->version, "1.3.0");
}

TEST_F(UpdateCheck, PendingSlotRules) {
  const auto pending_of = [&](const std::string& version) {
    return PendingUpdate{{version, std::nullopt, std::nullopt, "u", "s"}, "old bytes of " + version};
  };
  struct Case {
    const char* what;
    std::optional<std::string> before;  // version pending before the check
    Json latest;
    Json routes;
    std::optional<std::string> after;  // version pending after
    size_t downloads;                  // of the offered package
  };
  const Case cases[] = {
      {"nothing newer empties the slot", "1.3.0", manifest("1.1.0"), {}, std::nullopt, 0},
      {"the same version is not downloaded again", "1.3.0", manifest("1.3.0"), {}, "1.3.0", 0},
      {"build metadata makes another version", "1.3.0", manifest("1.3.0+b"), {}, "1.3.0+b", 1},
      {"a failed download keeps the older release",
       "1.2.5",
       manifest("1.3.0"),
       {{"/pkg-1.3.0", {{"status", 500}}}},
       "1.2.5",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state.pending_update.swap(c.before ? std::optional(pending_of(*c.before)) : std::nullopt);
    ::unlink((server.folder() / "requests.log").c_str());
    serve(c.latest, c.routes);
    (void)quvo::check_and_download_update(state, source());
    const auto pending = state.pending_update.copy();
    EXPECT_EQ(pending ? std::optional(pending->update.version) : std::nullopt, c.after);
    const std::string offered = c.latest["version"];
    EXPECT_EQ(downloads_of("/pkg-" + offered), c.downloads);
  }
}

TEST_F(UpdateCheck, InstallTakesThePendingReleaseAndPutsItBackOnFailure) {
  std::vector<std::string> installed;
  bool fail = true;
  const quvo::Installer installer = [&](const PendingUpdate& p) -> std::expected<void, std::string> {
    installed.push_back(p.update.version + ":" + p.bytes.substr(0, 16));
    if (fail) return std::unexpected(std::string("disk full"));
    return {};
  };
  // Nothing pending and nothing newer.
  serve(manifest("1.1.0"));
  auto result = quvo::install_pending_update(state, source(), installer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Quvo AI is up to date.");
  // Nothing pending: a check downloads the release, the install fails and the release stays.
  serve(manifest("1.3.0"));
  result = quvo::install_pending_update(state, source(), installer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk full");
  ASSERT_TRUE(state.pending_update.copy());
  // A retry installs the same bytes without asking the feed.
  server.routes(Json::object());
  fail = false;
  const auto downloads = downloads_of("/pkg-1.3.0");
  EXPECT_TRUE(quvo::install_pending_update(state, source(), installer));
  EXPECT_EQ(installed, (std::vector<std::string>{"1.3.0:package of 1.3.0", "1.3.0:package of 1.3.0"}));
  EXPECT_EQ(downloads_of("/pkg-1.3.0"), downloads);
  EXPECT_FALSE(state.pending_update.copy());
  // Without a feed the failure is the updater's text.
  result = quvo::install_pending_update(
      state, [] { return std::expected<Updater, std::string>(std::unexpect, "Updates are not set up in this build."); },
      installer);
  EXPECT_EQ(result.error(), "Updates are not set up in this build.");
}

// A second update_install while the first is installing answers at once: the release is downloaded
// once and only one administrator prompt (here, one installer run) is started.
TEST_F(UpdateCheck, OneInstallationAtATime) {
  serve(manifest("1.3.0"));
  std::promise<void> entered, release;
  auto let_go = release.get_future().share();
  std::atomic<int> runs{0};
  const quvo::Installer installer = [&](const PendingUpdate&) -> std::expected<void, std::string> {
    if (runs++ == 0) {
      entered.set_value();
      let_go.wait();
    }
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return quvo::install_pending_update(state, source(), installer); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto second =
      std::async(std::launch::async, [&] { return quvo::install_pending_update(state, source(), installer); });
  const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "the second call waited for the first";
  const auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Quvo AI is already installing the update.");
  EXPECT_TRUE(first.get());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(downloads_of("/pkg-1.3.0"), 1u);
  // Once it has ended, the next call runs.
  serve(manifest("1.1.0"));
  EXPECT_EQ(quvo::install_pending_update(state, source(), installer).error(), "Quvo AI is up to date.");
}

}  // namespace
