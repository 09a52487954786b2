// app_info: the record the web client reads first.
#include <gtest/gtest.h>

#include <fstream>

#include "backend/server.h"
#include "core/state.h"
#include "program/app_info.h"
#include "support/fake_pkcheck.h"
#include "support/temp_dir.h"
#include "unit/env_support.h"

namespace fs = std::filesystem;
using quvo::Json;

// The key order is fixed whatever the backend; only the backend part differs, with MORLU_ENV
// unset, empty or local, or with a chosen server.
TEST(AppInfo, KeysInOrderForEachKindOfBackend) {
  ScopedEnv env;
  env.clear_backend();
  // A path that does not exist keeps nodeBundled false, and the spaced, non-ASCII COMPUTERNAME
  // checks that the device name is trimmed.
  env.set("QUVO_NODE_BIN", "/nonexistent/quvo-node");
  env.set("COMPUTERNAME", "  Desk of \xc3\x89mile  ");
  struct Case {
    const char* what;
    std::optional<std::string> morlu_env, local_host;
    bool self_hosted;
    Json want;  // the backend part: env, apiUrl, edgeUrl, webUrl, server, serverSwitch
  };
  // The api and web URLs end in a slash, which the self-hosted case expects removed in apiUrl and
  // webUrl.
  const quvo::ServerChoice chat{"https://chat.example.org", "https://chat.example.org/api/",
                                "https://chat.example.org/edge", "https://chat.example.org/team/"};
  // An empty MORLU_ENV resolves to production like an unset one, but only the unset case leaves
  // serverSwitch on; local also turns it off.
  const Case cases[] = {
      {"production",
       std::nullopt,
       std::nullopt,
       false,
       {{"env", "production"},
        {"apiUrl", "https://api.morlu.ai"},
        {"edgeUrl", "https://edge.morlu.ai"},
        {"webUrl", "https://morlu.ai"},
        {"server", nullptr},
        {"serverSwitch", true}}},
      {"empty MORLU_ENV",
       "",
       std::nullopt,
       false,
       {{"env", "production"},
        {"apiUrl", "https://api.morlu.ai"},
        {"edgeUrl", "https://edge.morlu.ai"},
        {"webUrl", "https://morlu.ai"},
        {"server", nullptr},
        {"serverSwitch", false}}},
      {"local",
       "local",
       std::nullopt,
       false,
       {{"env", "local"},
        {"apiUrl", "http://localhost:18080"},
        {"edgeUrl", "http://localhost:18081"},
        {"webUrl", "http://localhost:18300"},
        {"server", nullptr},
        {"serverSwitch", false}}},
      {"self-hosted",
       std::nullopt,
       std::nullopt,
       true,
       {{"env", "self-hosted"},
        {"apiUrl", "https://chat.example.org/api"},
        {"edgeUrl", "https://chat.example.org/edge"},
        {"webUrl", "https://chat.example.org/team"},
        {"server", to_json(chat)},
        {"serverSwitch", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.set("MORLU_ENV", c.morlu_env);
    quvo::AppState state;
    state.server_config = c.self_hosted ? *quvo::environment_from_choice(chat) : quvo::environment_from_process();
    if (c.self_hosted) state.chosen_server = chat;
    // A byte that is not valid UTF-8; logDir must come back with it replaced so the record stays
    // valid text.
    state.log_dir = "/var/log/q\xff";
    const Json info = quvo::app_info(state);
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    // items() yields keys in insertion order here, so the expected list is the order app_info
    // writes them, not an alphabetical one.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "env", "apiUrl", "edgeUrl", "webUrl", "server", "serverSwitch",
                                              "os", "deviceName", "tray", "updatesConfigured", "nodeBundled",
                                              "nativeApproval", "logDir"}));
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(info[k], v) << k;
    EXPECT_EQ(info["os"], "linux");
    // Surrounding spaces are trimmed; the inner characters are kept byte for byte.
    EXPECT_EQ(info["deviceName"], "Desk of \xc3\x89mile");
    EXPECT_EQ(info["tray"], false);
    EXPECT_EQ(info["nodeBundled"], false);
    EXPECT_EQ(info["logDir"], "/var/log/q\xef\xbf\xbd");
  }
}

// QUVO_NODE_BIN counts only when it names a regular file; a symlink to one passes, a folder or a
// missing path does not.
TEST(AppInfo, NodeBundledOnlyForARegularFile) {
  ScopedEnv env;
  const quvo::test::TempDir dir("appinfo-");
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "node") << "#!/bin/sh\n";
  fs::create_symlink(dir / "node", dir / "link");
  quvo::AppState state;
  for (const auto& [path, want] : std::vector<std::pair<fs::path, bool>>{
           {dir / "node", true}, {dir / "link", true}, {dir / "folder", false}, {dir / "missing", false}}) {
    env.set("QUVO_NODE_BIN", path.string());
    EXPECT_EQ(quvo::app_info(state)["nodeBundled"], want) << path;
  }
}

TEST(AppInfo, NativeApprovalOnlyWithPkcheckOnPath) {
  quvo::AppState state;
  {
    quvo::test::FakePkcheck pkcheck("exit 0");
    EXPECT_EQ(quvo::app_info(state)["nativeApproval"], true);
    EXPECT_TRUE(pkcheck.calls().empty()) << "finding pkcheck runs nothing";
  }
  quvo::test::TempDir empty;
  // PATH holds only an empty folder, so no pkcheck can be found.
  quvo::test::ScopedPath nowhere(empty.path().string());
  EXPECT_EQ(quvo::app_info(state)["nativeApproval"], false);
}

// A COMPUTERNAME of blanks is passed over for HOSTNAME, which is cut from 70 to 60 characters.
TEST(AppInfo, DeviceNameRules) {
  ScopedEnv env;
  env.set("COMPUTERNAME", " \t ");
  env.set("HOSTNAME", std::string(70, 'h'));
  EXPECT_EQ(quvo::device_name(), std::string(60, 'h'));
  env.set("HOSTNAME", std::nullopt);
  env.set("COMPUTERNAME", std::nullopt);
  EXPECT_FALSE(quvo::device_name().empty()) << "from the hostname program, or the fallback";
}
