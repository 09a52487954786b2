// The running quvo-node: its files, the local API over both transports, its operations, and how
// it ends (SIGTERM with or without a stop reason, pairing removed, revoked).
#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <thread>

#include "support/node_harness.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;

// Runs the real node through test::RunningNode in a temporary home that write_paired marks as
// paired, and talks to it over its Unix socket, over the loopback TCP endpoint it publishes, and
// through the command line via run_cli. The tests cover the files the node writes and their modes,
// request parsing and token checks, settings that survive a restart, desktop app listing,
// approvals with nonces, and reading a damaged state.json. They also cover how SIGTERM, a removed
// pairing or a revocation end the node, concurrent writers, one node per home, and the signed
// texts an enrolled approver key must sign. Each test gets its own root, so homes never mix.
class NodeApi : public ::testing::Test {
 protected:
  void SetUp() override { write_paired(home_); }
  TempDir root_ = make_temp_dir("node-api");
  fs::path home_ = root_ / "home";
};

// Returns the full st_mode, type and permission bits together, or 0 when stat fails, so a missing
// file fails both the permission check and the S_ISSOCK check.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The token and socket must be owner-only (0600), and the endpoint is published as JSON with a
// loopback host and a real port.
TEST_F(NodeApi, PublishesPrivateTokenSocketAndLoopbackEndpoint) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  EXPECT_EQ(file_mode(home_ / "control.token") & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(file_mode(home_ / "node.sock")));
  EXPECT_EQ(file_mode(home_ / "node.sock") & 0777, 0600u);
  EXPECT_GE(node.token().size(), 32u);
  auto endpoint = NJson::parse(file_text(home_ / "node.endpoint"));
  EXPECT_EQ(endpoint["host"], "127.0.0.1");
  EXPECT_GT(endpoint["port"].get<int>(), 0);
  EXPECT_TRUE(NJson::parse(file_text(home_ / "config.json"))["policy"].is_object());
  EXPECT_TRUE(NJson::parse(file_text(home_ / "link.json"))["state"].is_string());
}

TEST_F(NodeApi, AnswersOnBothTransportsOnlyWithTheToken) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  const std::string token = node.token();
  // Every check below runs once per transport, so the Unix socket and TCP must behave the same.
  for (auto transport : {Transport::Unix, Transport::Tcp}) {
    const char* name = transport == Transport::Unix ? "node.sock" : "tcp";
    auto ping = node.call(transport, "ping");
    ASSERT_TRUE(ping) << name;
    EXPECT_EQ((*ping)["ok"], true) << name;
    EXPECT_EQ((*ping)["id"], 7) << name;

    auto status = node.call(transport, "status", {{"fresh", true}});
    ASSERT_TRUE(status && (*status)["ok"] == true) << name;
    const auto& r = (*status)["result"];
    EXPECT_EQ(r["node_id"], "dev-42");
    EXPECT_EQ(r["name"], "Test computer");
    EXPECT_TRUE(r["browsers"].is_array());
    EXPECT_TRUE(r["link"].is_object());
    EXPECT_TRUE(r["computer"]["permissions"]["accessibility"].is_boolean());
    EXPECT_TRUE(r["computer"]["permissions"]["screen_recording"].is_boolean());
    for (const char* key : {"installed", "approval", "stopped"}) EXPECT_TRUE(r["computer"][key].is_boolean()) << key;
    EXPECT_TRUE(r["computer"]["apps"].is_array());
    EXPECT_EQ(r["approver"]["enrolled"], false);
    EXPECT_EQ(r["screen_viewing"]["active"], false);

    // A request of `members` members in all, with the token: one past the bound is refused unread.
    auto wide = [&](int members) {
      // id, op and token are the first three members, so the loop starts at 3 and wide(1000) has
      // exactly 1000 members in all.
      NJson line{{"id", 1}, {"op", "ping"}, {"token", token}};
      for (int i = 3; i < members; ++i) line["k" + std::to_string(i)] = i;
      return line.dump();
    };
    // 1000 members is accepted, so the bound lies between 1000 and 1001.
    auto widest = node.send_line(transport, wide(1000));
    ASSERT_TRUE(widest) << name;
    EXPECT_EQ((*widest)["ok"], true) << name;
    // Each line must be refused with this code and no result. The nested case shows the width
    // bound holds at every level; the prefix case shows the whole token must match; the NUL case
    // shows text after a NUL is not ignored.
    struct Refused {
      const char* what;
      std::string line;
      const char* code;
    } refused[] = {
        {"an object too wide", wide(1001), "bad_request"},
        {"a nested object too wide",
         NJson{{"id", 1}, {"op", "ping"}, {"token", token}, {"params", NJson::parse(wide(1001))}}.dump(),
         "bad_request"},
        {"wrong token", NJson{{"id", 1}, {"op", "ping"}, {"token", std::string(token.size(), 'a')}}.dump(),
         "unauthorized"},
        {"token prefix", NJson{{"id", 1}, {"op", "ping"}, {"token", token.substr(0, 10)}}.dump(), "unauthorized"},
        {"no token", R"({"id":1,"op":"ping"})", "unauthorized"},
        {"not JSON", "ping please", "bad_request"},
        {"not an object", "[1,2]", "bad_request"},
        {"junk after a NUL", NJson{{"id", 1}, {"op", "ping"}, {"token", token}}.dump() + std::string("\0junk", 5),
         "bad_request"},
        {"unknown op", NJson{{"op", "shell.run"}, {"token", token}}.dump(), "unknown_op"},
    };
    for (const auto& c : refused) {
      auto answer = node.send_line(transport, c.line);
      ASSERT_TRUE(answer) << name << " " << c.what;
      EXPECT_EQ((*answer)["ok"], false) << name << " " << c.what;
      EXPECT_EQ((*answer)["code"], c.code) << name << " " << c.what;
      EXPECT_FALSE(answer->contains("result")) << name << " " << c.what;
    }
  }
  // The error text of an unknown op names the cause, not only the code.
  auto unknown = node.call(Transport::Tcp, "shell.run");
  EXPECT_NE((*unknown)["error"].get<std::string>().find("unknown op"), std::string::npos);

  // A request line past the size bound is refused without being parsed, and the node lives on.
  std::string huge = R"({"op":"ping","pad":")" + std::string(2 << 20, 'x') + "\"}";
  auto answer = node.send_line(Transport::Unix, huge);
  if (answer) {
    EXPECT_EQ((*answer)["ok"], false);
  }
  EXPECT_TRUE(node.call(Transport::Tcp, "ping").has_value());
}

TEST_F(NodeApi, SettingsOperationsKeepTheirStateAcrossRestarts) {
  {
    RunningNode node(home_);
    ASSERT_TRUE(node.wait_ready()) << node.log();
    // apps.set keeps the first of each duplicate and leaves out the last id given. apps.untrust
    // matches regardless of case. coder.set_key takes a key with spaces around it but refuses an
    // agent name that looks like a path.
    struct Step {
      const char* op;
      NJson params;
      NJson expected;  // the whole result, or a "code: message" prefix for refusals
    } steps[] = {
        {"apps.set",
         {{"apps", {"org.gnome.Nautilus", "firefox", "firefox", "Dev.Morlu.Desktop"}}},
         {{"apps", {"org.gnome.Nautilus", "firefox"}}}},
        {"apps.untrust", {{"app", "FIREFOX"}}, {{"apps", {"org.gnome.Nautilus"}}}},
        {"apps.set", {{"apps", "firefox"}}, "bad_params"},
        {"approval.set", {{"on", false}}, {{"approval", false}}},
        {"stop", {}, {{"stopped", true}}},
        {"runner.set", {{"on", true}}, nullptr},
        {"runner.set", {{"preferred", true}}, nullptr},
        {"runner.set", {}, "bad_params"},
        {"browsers.set", {{"browser", "Safari"}, {"on", true}}, "bad_params: browsers.set needs one of"},
        {"browsers.set", {{"browser", "safari"}, {"on", true}}, "unavailable"},
        {"coder.set_key", {{"agent", "coder-one"}, {"key", "  sk-secret-123 "}}, {{"coder-one", true}}},
        {"coder.set_key", {{"agent", "../evil"}, {"key", "x"}}, "bad_params"},
        {"coder.keys", {}, {{"coder-one", true}}},
        {"factory.bridge", {{"origins", {"quvo://app"}}}, nullptr},
        {"approvals.list", {}, NJson::array()},
        {"approvals.resolve", {{"approval_id", 99}, {"allow", true}}, "not_found"},
    };
    // A refusal comes back as a string of the form code: message, so a prefix match checks the
    // code and, for browsers.set, the start of the message. A null expectation means the result is
    // not compared.
    for (const auto& s : steps) {
      NJson result = node.result(s.op, s.params);
      if (s.expected.is_string()) {
        ASSERT_TRUE(result.is_string()) << s.op << " should be refused: " << result.dump();
        EXPECT_EQ(result.get<std::string>().rfind(s.expected.get<std::string>(), 0), 0u) << s.op << ": " << result;
      } else if (!s.expected.is_null()) {
        EXPECT_EQ(result, s.expected) << s.op;
      }
    }
    // The two runner.set calls above turned on enabled and preferred separately, and both must now
    // read true.
    auto runner = node.result("runner.status");
    EXPECT_EQ(runner["enabled"], true);
    EXPECT_EQ(runner["preferred"], true);
    EXPECT_TRUE(runner["state"].is_string() && runner["detail"].is_string());
    auto check = node.result("coder.check", {{"agent", "coder-one"}});
    EXPECT_EQ(check["ok"], false) << "the node cannot verify a key offline and must not claim it did";
    EXPECT_TRUE(check["message"].is_string());
    EXPECT_EQ(node.result("factory.bridge", {{"origins", {"quvo://app"}}}), nullptr);
    EXPECT_TRUE(node.result("activity").is_array());
    // The key itself never comes back through the API.
    for (const char* op : {"coder.keys", "status", "runner.status"})
      EXPECT_EQ(node.result(op).dump().find("sk-secret"), std::string::npos) << op;
    // The file that holds the key must be owner-only.
    EXPECT_EQ(file_mode(home_ / "coder-keys.json") & 0777, 0600u);
  }
  // A second node on the same home, started after the first went out of scope, must read back the
  // apps, approval and stopped values the first one wrote.
  RunningNode again(home_);
  ASSERT_TRUE(again.wait_ready()) << again.log();
  auto computer = again.result("status")["computer"];
  EXPECT_EQ(computer["apps"], NJson({"org.gnome.Nautilus"}));
  EXPECT_EQ(computer["approval"], false);
  EXPECT_EQ(computer["stopped"], true);
  EXPECT_EQ(again.result("resume"), NJson({{"stopped", false}}));
  EXPECT_EQ(again.result("status")["computer"]["stopped"], false);
}

// XDG_DATA_DIRS points only at the test's share folder and XDG_DATA_HOME at a folder that does not
// exist, so only the entries written here can be listed.
TEST_F(NodeApi, ListsInstalledDesktopApplications) {
  auto apps_dir = root_ / "share" / "applications";
  fs::create_directories(apps_dir / "vendor");
  write_file(apps_dir / "org.example.Editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\n");
  // A file in a subfolder takes its id from its path with the slash turned into a dash, which
  // gives vendor-tool.
  write_file(apps_dir / "vendor" / "tool.desktop", "[Desktop Entry]\nName=Vendor Tool\nType=Application\n");
  // Entries with NoDisplay=true, like this one, and the Type=Link entry below must not appear in
  // the list.
  write_file(apps_dir / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\n");
  write_file(apps_dir / "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\n");
  // Only this entry comes back with never set to true; the others have never false.
  write_file(apps_dir / "dev.morlu.desktop.desktop", "[Desktop Entry]\nType=Application\nName=Quvo AI\n");
  RunningNode node(home_,
                   {{"XDG_DATA_DIRS", (root_ / "share").string()}, {"XDG_DATA_HOME", (root_ / "none").string()}});
  ASSERT_TRUE(node.wait_ready()) << node.log();
  NJson expected = {{"apps",
                     {{{"id", "org.example.Editor"}, {"name", "Editor"}, {"never", false}},
                      {{"id", "dev.morlu.desktop"}, {"name", "Quvo AI"}, {"never", true}},
                      {{"id", "vendor-tool"}, {"name", "Vendor Tool"}, {"never", false}}}}};
  EXPECT_EQ(node.result("apps.installed"), expected);
}

TEST_F(NodeApi, ApprovalsWaitForTheUsersAnswer) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  // run_cli prints the id of each new approval, and ids count from 1 in the order they are added.
  ASSERT_EQ(run_cli(home_, {"approvals", "add", "Open the calendar"}).out, "1\n");
  ASSERT_EQ(run_cli(home_, {"approvals", "add", "Send the report", "--timeout", "60"}).out, "2\n");
  // A timeout that is not a number makes the command fail with code 64 and adds nothing, as the
  // list of two below shows.
  EXPECT_EQ(run_cli(home_, {"approvals", "add", "x", "--timeout", "soon"}).code, 64);

  NJson list = node.result("approvals.list");
  ASSERT_EQ(list.size(), 2u) << list;
  for (const char* key : {"id", "ts", "summary", "nonce", "request_id"}) EXPECT_TRUE(list[0].contains(key)) << key;
  EXPECT_EQ(list[0]["summary"], "Open the calendar");
  EXPECT_EQ(node.result("status")["approvals"], 2);

  // The order matters: approval 1 is answered with always, a second answer to it then finds
  // nothing, and each answer must carry the nonce the list gave.
  struct Step {
    const char* what;
    NJson params;
    const char* refusal;  // null: accepted
  } steps[] = {
      {"wrong nonce", {{"approval_id", 1}, {"allow", true}, {"nonce", "0000"}}, "bad_nonce"},
      {"no nonce", {{"approval_id", 1}, {"allow", true}}, "bad_nonce"},
      {"allow always", {{"approval_id", 1}, {"allow", true}, {"always", true}, {"nonce", list[0]["nonce"]}}, nullptr},
      {"already answered", {{"approval_id", 1}, {"allow", false}, {"nonce", list[0]["nonce"]}}, "not_found"},
      {"deny", {{"approval_id", 2}, {"allow", false}, {"nonce", list[1]["nonce"]}}, nullptr},
  };
  // An accepted answer comes back as an object; a refusal comes back as a string that starts with
  // its code.
  for (const auto& s : steps) {
    NJson result = node.result("approvals.resolve", s.params);
    if (s.refusal) {
      ASSERT_TRUE(result.is_string()) << s.what;
      EXPECT_EQ(result.get<std::string>().rfind(s.refusal, 0), 0u) << s.what << ": " << result;
    } else {
      EXPECT_TRUE(result.is_object()) << s.what << ": " << result;
    }
  }
  // Both answered approvals leave the list and become activity entries in the order they were
  // answered, each summary prefixed with the decision.
  EXPECT_EQ(node.result("approvals.list"), NJson::array());
  NJson activity = node.result("activity");
  ASSERT_EQ(activity.size(), 2u) << activity;
  EXPECT_EQ(activity[0]["tool"], "approval");
  EXPECT_EQ(activity[0]["summary"], "Always allowed: Open the calendar");
  EXPECT_EQ(activity[1]["summary"], "Denied: Send the report");
  EXPECT_TRUE(activity[1]["ts"].is_number());
}

// Each field is kept as far as it parses. Of the three approvals only id 5 survives, even though
// its ts and summary have the wrong types. A non-list apps becomes empty, workspaces keeps only
// its strings, and a non-boolean stopped reads as false.
TEST_F(NodeApi, DamagedStateIsReadAsFarAsItGoes) {
  write_file(home_ / "state.json", R"({"approvals":[1,{"id":"x"},{"id":5,"ts":"soon","summary":3,"nonce":"n"}],
                                       "apps":"not a list","workspaces":["/a",2],"stopped":"yes"})");
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  auto status = node.result("status");
  ASSERT_TRUE(status.is_object()) << status;
  EXPECT_EQ(status["approvals"], 1);
  EXPECT_EQ(status["computer"]["apps"], NJson::array());
  EXPECT_EQ(status["computer"]["workspaces"], NJson({"/a"}));
  EXPECT_EQ(status["computer"]["stopped"], false);
  EXPECT_EQ(node.result("approvals.list").size(), 1u);
  // The surviving approval can be resolved with the nonce stored for it.
  EXPECT_TRUE(node.result("approvals.resolve", {{"approval_id", 5}, {"allow", false}, {"nonce", "n"}}).is_object());

  // A file that is not JSON at all still gives an answer with no apps, and a later apps.set
  // succeeds over it.
  write_file(home_ / "state.json", "{not json");
  EXPECT_EQ(node.result("status")["computer"]["apps"], NJson::array());
  EXPECT_EQ(node.result("apps.set", {{"apps", {"a"}}}), NJson({{"apps", {"a"}}})) << "a damaged file is replaced";
}

TEST_F(NodeApi, SigtermEndsCleanlyAndRecordsTheStopReason) {
  // A file written for this signal (offset 0) gives its own reason. No file, or a file an hour
  // older than the signal (-3600 s), gives terminated.
  struct Case {
    const char* name;
    std::optional<double> at_offset;  // stop-reason.json "at" relative to the signal, none: no file
    const char* reason;
    const char* recorded;
  } cases[] = {
      {"app quit", 0.0, "app_quit", "app_quit"},
      {"signed out", 0.0, "signed_out", "signed_out"},
      {"no file", std::nullopt, nullptr, "terminated"},
      {"left from before this run", -3600.0, "app_restarted", "terminated"},
  };
  for (const auto& c : cases) {
    RunningNode node(home_);
    ASSERT_TRUE(node.wait_ready()) << c.name << node.log();
    if (c.at_offset)
      write_file(home_ / "stop-reason.json", NJson{{"at", now_secs() + *c.at_offset}, {"reason", c.reason}}.dump());
    node.signal(SIGTERM);
    ASSERT_TRUE(node.finished(3s)) << c.name << ": the host kills a node still running after 3 s";
    EXPECT_EQ(node.exit_code(), 0) << c.name;
    // A clean exit removes the endpoint, the socket and the stop-reason file.
    EXPECT_FALSE(fs::exists(home_ / "node.endpoint")) << c.name;
    EXPECT_FALSE(fs::exists(home_ / "node.sock")) << c.name;
    EXPECT_FALSE(fs::exists(home_ / "stop-reason.json")) << c.name;

    // The next node on the same home reports the recorded reason as last_stop.
    RunningNode next(home_);
    ASSERT_TRUE(next.wait_ready()) << c.name << next.log();
    EXPECT_EQ(next.result("status")["last_stop"]["reason"], c.recorded) << c.name;
    next.signal(SIGTERM);
    ASSERT_TRUE(next.finished(3s));
  }
}

// Clients that connect and never send a request keep coming while the node stops: a node that
// waited for them, or for their requests' deadline, would never end.
TEST_F(NodeApi, SigtermEndsInTimeEvenWithAnIdleClientConnected) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  // The address is read once: the stopping node unpublishes it, but its listener takes connections
  // until it closes.
  const auto endpoint = NJson::parse(file_text(home_ / "node.endpoint"));
  // Each call opens a new TCP connection that never sends anything. A failed connect gives a
  // negative fd, which is not kept.
  const auto connect = [&] { return connect_tcp(endpoint["host"].get<std::string>(), endpoint["port"].get<int>()); };
  std::deque<int> idle;
  idle.push_back(connect());
  ASSERT_GE(idle.back(), 0);
  node.signal(SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Keeps opening idle connections until the node exits or 60 s pass, closing the oldest so that
  // at most 8 stay open.
  while (!node.finished(10ms) && std::chrono::steady_clock::now() < give_up) {
    if (const int fd = connect(); fd >= 0) idle.push_back(fd);
    if (idle.size() > 8) ::close(idle.front()), idle.pop_front();
  }
  ASSERT_TRUE(node.finished(0ms)) << "idle clients held the node up";
  EXPECT_EQ(node.exit_code(), 0);
  for (const int fd : idle) ::close(fd);
}

// Removing paired.json must end the node with code 2 and writing revoked.json with code 3; either
// way the endpoint file is removed.
TEST_F(NodeApi, EndsWhenPairingGoesAwayOrTheComputerIsRevoked) {
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    int code;
  } cases[] = {
      {"paired.json removed", [](const fs::path& h) { fs::remove(h / "paired.json"); }, 2},
      {"revoked.json written", [](const fs::path& h) { write_file(h / "revoked.json", "{}"); }, 3},
  };
  for (const auto& c : cases) {
    // Each case starts paired and not revoked, which undoes the previous case's change.
    fs::remove(home_ / "revoked.json");
    write_paired(home_);
    RunningNode node(home_);
    ASSERT_TRUE(node.wait_ready()) << c.name << node.log();
    c.change(home_);
    ASSERT_TRUE(node.finished(5s)) << c.name;
    EXPECT_EQ(node.exit_code(), c.code) << c.name;
    EXPECT_FALSE(fs::exists(home_ / "node.endpoint")) << c.name;
  }
}

// Eight command-line runs add different workspaces while eight threads set coder keys and toggle
// approval over both transports. Afterwards all eight of each must be present, so no write lost
// another's change.
TEST_F(NodeApi, ConcurrentChangesFromApiAndCommandLineAreNotLost) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  constexpr int kFolders = 8, kAgents = 8;
  std::vector<std::thread> workers;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(root_ / ("f" + std::to_string(i)));
    workers.emplace_back([&, i] {
      run_cli(home_, {"workspaces", "add", (root_ / ("f" + std::to_string(i))).string()});
    });
  }
  for (int i = 0; i < kAgents; ++i) {
    workers.emplace_back([&, i] {
      node.call(Transport::Unix, "coder.set_key", {{"agent", "agent" + std::to_string(i)}, {"key", "k"}});
      node.call(Transport::Tcp, "approval.set", {{"on", i % 2 == 0}});
      node.call(Transport::Tcp, "status");
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(node.result("status")["computer"]["workspaces"].size(), size_t(kFolders));
  EXPECT_EQ(node.result("coder.keys").size(), size_t(kAgents));
}

TEST_F(NodeApi, OneNodePerHome) {
  RunningNode first(home_);
  ASSERT_TRUE(first.wait_ready()) << first.log();
  // A second run on a home whose node is already up exits with 1, and the first node still
  // answers.
  auto second = run_cli(home_, {"run"});
  EXPECT_EQ(second.code, 1) << second.out;
  EXPECT_TRUE(first.call(Transport::Tcp, "ping").has_value()) << "the first node keeps its endpoint";
}

// The signed texts as the host builds them; the node must accept exactly these.
std::string sha256_hex(const std::string& text) {
  // Lowercase hex of the SHA-256 digest: 32 bytes become 64 characters, plus the NUL that
  // sodium_bin2hex writes at the end.
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string b64url(const unsigned char* data, size_t len) {
  // URL-safe base64 without padding. sodium_base64_encoded_len counts the terminating NUL, so the
  // string is cut at the first NUL to drop it.
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// A fresh Ed25519 key pair for each instance. Signatures are detached and base64url-encoded, the
// same as the public key.
struct Approver {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Approver() { crypto_sign_keypair(pk, sk); }
  std::string public_key() const { return b64url(pk, sizeof pk); }
  std::string sign(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return b64url(sig, sizeof sig);
  }
};

TEST_F(NodeApi, EnrolledApproverKeyGuardsSignedChanges) {
  // sodium_init must succeed before any key or hash function is used.
  ASSERT_GE(sodium_init(), 0);
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  // Before enrolment, signed changes pass without proof (the Linux app has no key).
  EXPECT_EQ(node.result("approval.set", {{"on", true}}), NJson({{"approval", true}}));

  Approver key;
  // One timestamp serves every signed text in this test.
  const auto ts = static_cast<int64_t>(now_secs());
  std::string challenge = node.result("approver.challenge")["challenge"];
  // The enrol text joins the version tag, the node id dev-42, the challenge, the public key and
  // the timestamp, one per line, with no trailing newline.
  std::string enroll_text =
      "morlu-enroll-v1\ndev-42\n" + challenge + "\n" + key.public_key() + "\n" + std::to_string(ts);
  NJson enroll = {
      {"public_key", key.public_key()}, {"challenge", challenge}, {"ts", ts}, {"sig", key.sign(enroll_text)}};
  auto enrolled = node.result("approver.enroll", enroll);
  ASSERT_EQ(enrolled["enrolled"], true) << enrolled;
  EXPECT_EQ(node.result("status")["approver"]["key_id"], enrolled["key_id"]);
  // The key id is the first 16 hex characters of the SHA-256 of the raw 32-byte public key.
  EXPECT_EQ(enrolled["key_id"],
            sha256_hex(std::string(reinterpret_cast<const char*>(key.pk), sizeof key.pk)).substr(0, 16));
  EXPECT_EQ(node.result("approver.enroll", enroll).get<std::string>().rfind("bad_proof", 0), 0u)
      << "a challenge is single-use";

  // Builds the proof for an op: a fresh challenge plus a signed text made of the version tag, the
  // op, the SHA-256 hex of the op's canonical form, the challenge and the timestamp. Below,
  // apps.set b,a,b has the canonical form a\nb, resume is empty and approval.set off is off.
  auto proof_for = [&](const std::string& op, const std::string& canonical) {
    std::string c = node.result("approver.challenge")["challenge"];
    std::string text = "morlu-op-v1\n" + op + "\n" + sha256_hex(canonical) + "\n" + c + "\n" + std::to_string(ts);
    return NJson{{"challenge", c}, {"ts", ts}, {"sig", key.sign(text)}};
  };
  // Without a proof, a node with an enrolled key refuses the change with code proof_required.
  auto unsigned_answer = node.call(Transport::Unix, "apps.set", {{"apps", {"b", "a"}}});
  EXPECT_EQ((*unsigned_answer)["code"], "proof_required");
  auto forged = proof_for("apps.set", "a\nb\nc");
  EXPECT_EQ(
      node.result("apps.set", {{"apps", {"b", "a", "b"}}, {"proof", forged}}).get<std::string>().rfind("bad_proof", 0),
      0u);
  EXPECT_EQ(node.result("apps.set", {{"apps", {"b", "a", "b"}}, {"proof", proof_for("apps.set", "a\nb")}}),
            NJson({{"apps", {"b", "a"}}}));
  EXPECT_EQ(node.result("resume", {{"proof", proof_for("resume", "")}}), NJson({{"stopped", false}}));
  EXPECT_EQ(node.result("approval.set", {{"on", false}, {"proof", proof_for("approval.set", "off")}}),
            NJson({{"approval", false}}));
  EXPECT_EQ(node.result("stop"), NJson({{"stopped", true}})) << "stopping never needs a proof";

  // With a key enrolled, allowing a request needs its signature; denying does not.
  ASSERT_EQ(run_cli(home_, {"approvals", "add", "Read mail"}).code, 0);
  NJson approval = node.result("approvals.list")[0];
  NJson allow = {{"approval_id", approval["id"]}, {"allow", true}, {"nonce", approval["nonce"]}};
  EXPECT_EQ(node.result("approvals.resolve", allow).get<std::string>().rfind("proof_required", 0), 0u);
  // The approval text binds the id, request_id, nonce, the word allow and the SHA-256 of the
  // summary. A signature over any other text, here with an x appended, is bad_proof.
  std::string text = "morlu-approval-v1\n" + std::to_string(approval["id"].get<int64_t>()) + "\n" +
                     approval["request_id"].get<std::string>() + "\n" + approval["nonce"].get<std::string>() +
                     "\nallow\n" + sha256_hex("Read mail") + "\n" + std::to_string(ts);
  allow["ts"] = ts;
  allow["sig"] = key.sign(text + "x");
  EXPECT_EQ(node.result("approvals.resolve", allow).get<std::string>().rfind("bad_proof", 0), 0u);
  allow["sig"] = key.sign(text);
  EXPECT_TRUE(node.result("approvals.resolve", allow).is_object());
  EXPECT_EQ(node.result("approvals.list"), NJson::array());
}

}  // namespace
}  // namespace quvo::test
