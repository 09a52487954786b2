// The node home's files as the host reads and writes them.
#include "node/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "backend/env.h"
#include "node/local_api.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using test::TempDir;

// The production URL without trailing slashes, the form the pairing checks compare against. For
// example, "x//" becomes "x".
std::string production_api() {
  std::string url = production_environment().api_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

TEST(NodeHome, FindsTheFolder) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("PELKIN_NODE_HOME", "", 1);
  EXPECT_EQ(node_home_dir(), "/home/someone/.pelkin-node");
  ::setenv("PELKIN_NODE_HOME", "rel/~home", 1);
  EXPECT_EQ(node_home_dir(), "rel/~home");
  ::unsetenv("PELKIN_NODE_HOME");
  ::unsetenv("HOME");
  // With neither variable set, the result is the relative ".pelkin-node".
  EXPECT_EQ(node_home_dir(), ".pelkin-node");
}

// Whether the node counts as paired for the backend the host serves.
TEST(NodeHome, DecidesPaired) {
  const std::string staging = "https://api.staging.morlu.ai";
  struct Case {
    const char* name;
    // A name ending in "/" is created as a folder instead of a file.
    std::vector<std::pair<const char*, std::string>> files;  // name, content; "/" makes a folder
    // With no expectation, api_url_differs stays false and pairing rests on the credentials alone.
    std::string expected_api;                                // "" for none
    bool differs, paired;
  } cases[] = {
      {"tokens and matching URL",
       {{"tokens.json", "{}"}, {"config.json", R"({"api_url":"https://api.staging.morlu.ai"})"}},
       staging,
       false,
       true},
      {"trailing slashes ignored",
       {{"paired.json", "{}"}, {"config.json", R"({"api_url":"https://api.staging.morlu.ai//"})"}},
       staging,
       false,
       true},
      {"no config.json means production", {{"tokens.json", "{}"}}, staging, true, false},
      {"no config.json against production", {{"tokens.json", "{}"}}, production_api() + "/", false, true},
      {"empty api_url means production",
       {{"tokens.json", "{}"}, {"config.json", R"({"api_url":"/"})"}},
       staging,
       true,
       false},
      {"case matters",
       {{"tokens.json", "{}"}, {"config.json", R"({"api_url":"https://API.staging.morlu.ai"})"}},
       staging,
       true,
       false},
      {"config.json not an object", {{"tokens.json", "{}"}, {"config.json", "[1]"}}, production_api(), false, true},
      {"no expectation yet",
       {{"tokens.json", "{}"}, {"config.json", R"({"api_url":"https://elsewhere"})"}},
       "",
       false,
       true},
      {"tokens.json a folder", {{"tokens.json/", ""}}, production_api(), false, false},
      {"no credentials", {{"config.json", R"({"api_url":"https://api.staging.morlu.ai"})"}}, staging, false, false},
  };
  // Each case gets a fresh folder, so files from one case never leak into the next.
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) {
      if (std::string_view(name).ends_with("/")) std::filesystem::create_directories(dir / name);
      else dir.write(name, content);
    }
    // The cases show the rules. Either tokens.json or paired.json counts as credentials. A missing
    // config.json, an api_url of "/" or a config that is not an object all mean production.
    // Trailing slashes on both sides are ignored, but case is not.
    const NodeHome home = set_expected_api_url({dir.path(), {}}, c.expected_api);
    EXPECT_EQ(api_url_differs(home), c.differs) << c.name;
    EXPECT_EQ(is_paired(home), c.paired) << c.name;
  }
}

TEST(NodeHome, ReadsTheNodesFiles) {
  TempDir dir;
  const NodeHome home{dir.path(), {}};
  // In an empty home every reader reports nothing.
  EXPECT_FALSE(read_device_id(home));
  EXPECT_FALSE(read_link(home));
  EXPECT_FALSE(read_control_token(home));
  EXPECT_FALSE(is_revoked(home));

  // An empty deviceId in paired.json falls through to tokens.json. Once paired.json has a
  // non-empty id, it wins.
  dir.write("paired.json", R"({"deviceId":""})");
  dir.write("tokens.json", R"({"deviceId":"dev-2"})");
  EXPECT_EQ(read_device_id(home), "dev-2");
  dir.write("paired.json", R"({"deviceId":"dev-1"})");
  EXPECT_EQ(read_device_id(home), "dev-1");

  // A link.json that is not an object reads as none. An object keeps its key order ("b" before
  // "a") when dumped.
  dir.write("link.json", "[1]");
  EXPECT_FALSE(read_link(home));
  dir.write("link.json", R"({"state":"linked","b":1,"a":2})");
  EXPECT_EQ(read_link(home)->dump(), R"({"state":"linked","b":1,"a":2})");

  // Whitespace, including a no-break space, reads as no token.
  dir.write("control.token", " \n\u00a0\t");
  EXPECT_FALSE(read_control_token(home));
  // Outer Unicode space is trimmed, but the inner space stays.
  dir.write("control.token", "\u2003tok en\n");
  EXPECT_EQ(read_control_token(home), "tok en");
  dir.write("control.token", "tok\xff");
  EXPECT_FALSE(read_control_token(home)) << "not UTF-8 counts as unreadable";

  // The mere presence of revoked.json counts, even when it is empty.
  dir.write("revoked.json", "");
  EXPECT_TRUE(is_revoked(home));
  clear_revoked(home);
  EXPECT_FALSE(is_revoked(home));
  // Clearing an absent marker is a no-op.
  clear_revoked(home);  // absent: ignored
}

// Whether `work` ends within `limit`; a hung run is left behind.
template <class F>
bool finishes_within(std::chrono::seconds limit, F work) {
  // The task is shared with the detached thread, so a run that outlives `limit` still has its task
  // alive after this function returns.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // This is false on timeout, and the hung thread is never joined.
  return done.wait_for(limit) == std::future_status::ready;
}

// A FIFO in place of a node's file is never opened for reading: that would wait for a writer for ever
// and hold the poller and the supervisor with it.
TEST(NodeHome, ReadsOnlyRegularFiles) {
  TempDir dir;
  dir.write("tokens.json", R"({"deviceId":"dev-2"})");
  for (const char* name : {"config.json", "paired.json", "link.json", "control.token", "node.endpoint"})
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
  // With the FIFOs unread, config.json counts as absent (production, so no difference). Pairing
  // and the device id come from the regular tokens.json. The node.endpoint FIFO yields
  // not_running.
  const NodeHome home = set_expected_api_url({dir.path(), {}}, production_api());
  const auto read_all = [&] {
    EXPECT_FALSE(api_url_differs(home));
    EXPECT_TRUE(is_paired(home));
    EXPECT_EQ(read_device_id(home), "dev-2");
    EXPECT_FALSE(read_link(home));
    EXPECT_FALSE(read_control_token(home));
    EXPECT_EQ(node_call(home, "ping", Json::object(), std::chrono::seconds(1)),
              std::unexpected(NodeError::not_running()));
  };
  EXPECT_TRUE(finishes_within(std::chrono::seconds(10), read_all)) << "a reader waits for a writer of a FIFO";
}

TEST(NodeHome, WritesMarkers) {
  TempDir dir;
  // The parent folders do not exist yet, so marking must create them.
  const NodeHome home{dir / "a" / "home", {}};
  EXPECT_FALSE(is_setup_done(home));
  mark_setup_done(home);
  EXPECT_TRUE(is_setup_done(home));
  EXPECT_EQ(test::file_text(home.dir / "setup-done"), "1\n");
  // This is true only for the call that creates the marker; the second call finds it and returns
  // false.
  EXPECT_TRUE(mark_autostart_set(home));
  EXPECT_FALSE(mark_autostart_set(home));
  EXPECT_EQ(test::file_text(home.dir / "autostart-set"), "1\n");

  const NodeHome odd{dir / "odd", {}};
  // A folder at the marker's path keeps the marker from being written.
  std::filesystem::create_directories(odd.dir / "setup-done");
  mark_setup_done(odd);  // a folder in the way: fails silently
  EXPECT_FALSE(is_setup_done(odd));
}

}  // namespace
}  // namespace quvo
