// The real quvo-node's `login` against the local backend: every outcome in both output forms, read
// back with the host's own line parser, the files a pairing leaves, and how it stops on a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "node/home.h"
#include "node/login_protocol.h"
#include "support/backend.h"
#include "support/node_harness.h"
#include "support/temp_dir.h"
#include "unit/http_server.h"

namespace quvo::test {
namespace {

using namespace login_event;

// The kinds of events the host reads from the output, with the field that matters for each.
std::string read_events(const std::string& out) {
  std::string seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const LoginEvent e = parse_login_event(line);
    if (const auto* c = std::get_if<Code>(&e))
      seen += "code(" + std::string(c->pairing_id ? "id" : "") + (c->url ? ",url" : "") +
              (c->expires_in ? ",expiry" : "") + ") ";
    else if (const auto* a = std::get_if<Approved>(&e)) seen += "approved(" + a->approved_by.value_or("") + ") ";
    else if (const auto* err = std::get_if<Error>(&e)) seen += "error(" + err->code + ") ";
  }
  return seen;
}

TEST(NodeLogin, OutcomesInBothOutputForms) {
  TempDir dir;
  const fs::path home = dir / "home";
  struct Case {
    const char* name;
    const char* mode;  // the backend's pairing mode
    bool paired_before;
    std::vector<std::string> args;
    int code;
    const char* events;
    bool paired_after;
    bool paired_elsewhere = false;  // the earlier pairing is with another service
  } cases[] = {
      {"approved", "approve", false, {"--json"}, 0, "code(id,url,expiry) approved(you@example.com) ", true},
      {"approved, plain", "approve", false, {}, 0, "code() approved() ", true},
      {"declined", "decline", false, {"--json"}, 1, "code(id,url,expiry) error(denied) ", false},
      {"declined, plain", "decline", false, {}, 1, "code() error(denied) ", false},
      {"expired", "expire", false, {"--json"}, 2, "code(id,url,expiry) error(expired) ", false},
      {"plan limit", "plan-limit", false, {"--json"}, 1, "error(upgrade_required) ", false},
      {"plan limit, plain", "plan-limit", false, {}, 1, "error(upgrade_required) ", false},
      {"already paired", "approve", true, {"--json"}, 1, "error(already_paired) ", true},
      {"paired with another service",
       "approve",
       true,
       {"--json"},
       0,
       "code(id,url,expiry) approved(you@example.com) ",
       true,
       true},
      {"already paired, forced",
       "approve",
       true,
       {"--json", "--force"},
       0,
       "code(id,url,expiry) approved(you@example.com) ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalBackend backend({"--pairing", c.mode, "--after", "150"});
    ASSERT_FALSE(backend.origin().empty());
    fs::remove_all(home);
    fs::create_directories(home);
    // A revoked pairing is void, so a home paired before is revoked only where it is paired anew; one
    // paired with another service is not, so that only the service tells it apart.
    if (!c.paired_before || (c.code == 0 && !c.paired_elsewhere)) write_file(home / "revoked.json", "{}");
    if (c.paired_before) {
      write_paired(home, "dev-old");
      const std::string api = c.paired_elsewhere ? "https://elsewhere.example" : backend.origin();
      write_file(home / "config.json", R"({"api_url":")" + api + R"(","policy":{"terminal_confinement":"off"}})");
    }
    std::vector<std::string> args{"login",  "--api", backend.origin() + "/", "--edge", backend.origin(),
                                  "--name", "Box"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_cli(home, args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(read_events(r.out), c.events) << r.out;
    EXPECT_EQ(fs::exists(home / "paired.json"), c.paired_after);
    if (c.paired_before && c.code != 0) {
      EXPECT_EQ(backend.bodies_of("/v1/nodes/pair/start").size(), 0u);
    }
    if (c.code != 0) continue;

    const auto paired = NJson::parse(file_text(home / "paired.json"));
    EXPECT_NE(paired.value("deviceId", "dev-old"), "dev-old");
    EXPECT_EQ(paired.value("name", ""), "Box");
    EXPECT_EQ(backend.bodies_of("/v1/nodes/pair/start").at(0).value("name", ""), "Box");
    const auto config = NJson::parse(file_text(home / "config.json"));
    EXPECT_EQ(config.value("api_url", ""), backend.origin()) << "stored without the trailing slash";
    EXPECT_EQ(config.value("edge_url", ""), backend.origin());
    EXPECT_EQ(config["policy"].value("terminal_confinement", ""), c.paired_before ? "off" : "strict");
    struct stat st {};
    ASSERT_EQ(::stat((home / "tokens.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "credentials are private";
    EXPECT_FALSE(fs::exists(home / "revoked.json")) << "a new pairing ends the revocation";
  }
}

// Credentials go over plain http only to this computer, or to the local network when the user chose
// a server there (--lan-http).
TEST(NodeLogin, RefusesPlainHttpBeyondThisComputer) {
  TempDir dir;
  const fs::path home = dir / "home";
  struct Case {
    const char* api;
    bool lan_http;
  } cases[] = {{"http://192.0.2.7:18080", false},  {"http://127.attacker.example:18080", false},
               {"http://127.0.0.1.nip.io", false}, {"http://192.168.1.20:8080", false},
               {"http://192.0.2.7:18080", true},   {"http://nas.example:8080", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api) + (c.lan_http ? " --lan-http" : ""));
    std::vector<std::string> args = {"login", "--json", "--api", c.api, "--edge", "https://edge.example"};
    if (c.lan_http) args.push_back("--lan-http");
    const auto r = run_cli(home, args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(read_events(r.out), "error(insecure_address) ");
    EXPECT_FALSE(fs::exists(home / "paired.json"));
  }
}

// A service whose answers a test writes: each path answers its list in turn, the last one repeating.
class ScriptedService {
 public:
  using Answers = std::map<std::string, std::vector<std::pair<int, std::string>>>;
  explicit ScriptedService(Answers answers) : answers_(std::move(answers)) {}
  std::string origin() const { return server_.origin(); }
  size_t requests_to(const std::string& path) {
    std::lock_guard lock(mutex_);
    return seen_[path];
  }

 private:
  void answer(TestServer& server, int fd) {
    const std::string head = server.request();
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    std::lock_guard lock(mutex_);
    const auto& list = answers_[path];
    if (list.empty()) return TestServer::respond(fd, 404, "{}");
    const auto& [status, body] = list[std::min(seen_[path]++, list.size() - 1)];
    TestServer::respond(fd, status, body);
  }
  Answers answers_;
  std::mutex mutex_;
  std::map<std::string, size_t> seen_;
  TestServer server_{[this](TestServer& s, int fd) { answer(s, fd); }};
};

std::string start_answer(const NJson& changes = NJson::object()) {
  NJson start = {{"pairingId", "0a-1"}, {"code", "ABCD-2345"}, {"url", "http://x/pair"},
                 {"expiresIn", 600},    {"interval", 0.05},    {"pollToken", "t"}};
  start.update(changes);
  return start.dump();
}
const std::string kApproved =
    R"({"status":"approved","deviceId":"dev-new","token":"tok","approvedBy":{"email":"a@b.c"}})";

// Answers of the service that the node must not pass on or trip over.
TEST(NodeLogin, UntrustedServiceAnswers) {
  struct Case {
    const char* name;
    ScriptedService::Answers answers;
    std::vector<std::string> args;  // besides --json, --api and --edge
    int code;
    const char* events;
  } cases[] = {
      {"a code with a line break",
       {{"/v1/nodes/pair/start", {{200, start_answer({{"code", "ABCD\n2345"}})}}}},
       {},
       1,
       "error(failed) "},
      {"a code the app refuses",
       {{"/v1/nodes/pair/start", {{200, start_answer({{"code", "ABCDE2345"}})}}}},
       {},
       1,
       "error(failed) "},
      {"a lifetime of 10^10 s",
       {{"/v1/nodes/pair/start", {{200, start_answer({{"expiresIn", 10000000000ull}})}}},
        {"/v1/nodes/pair/poll", {{200, kApproved}}}},
       {},
       0,
       "code(id,url,expiry) approved(a@b.c) "},
      {"server errors while polling are retried",
       {{"/v1/nodes/pair/start", {{200, start_answer()}}},
        {"/v1/nodes/pair/poll", {{500, "{}"}, {503, "{}"}, {200, R"({"status":"pending"})"}, {200, kApproved}}}},
       {},
       0,
       "code(id,url,expiry) approved(a@b.c) "},
      {"a name that is not UTF-8",
       {{"/v1/nodes/pair/start", {{200, start_answer()}}}, {"/v1/nodes/pair/poll", {{200, kApproved}}}},
       {"--name", "Box\xff"},
       0,
       "code(id,url,expiry) approved(a@b.c) "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedService service(c.answers);
    std::vector<std::string> args{"login", "--json", "--api", service.origin(), "--edge", service.origin()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_cli(dir / "home", args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(read_events(r.out), c.events) << r.out;
    EXPECT_EQ(fs::exists(dir / "home" / "paired.json"), c.code == 0);
  }
}

// A forced pairing that fails while writing its files leaves no pairing behind, never the old
// device paired against the new service.
TEST(NodeLogin, FailedRePairingLeavesNoHalfPairing) {
  TempDir dir;
  const fs::path home = dir / "home";
  ScriptedService service(
      {{"/v1/nodes/pair/start", {{200, start_answer()}}}, {"/v1/nodes/pair/poll", {{200, kApproved}}}});
  write_paired(home, "dev-old");
  write_file(home / "config.json", R"({"api_url":"https://elsewhere.example"})");
  fs::create_directories(home / "tokens.json" / "in-the-way");  // makes the credentials' write fail
  const auto r = run_cli(home, {"login", "--json", "--force", "--api", service.origin(), "--edge", service.origin()});
  EXPECT_EQ(r.code, 1) << r.out;
  const quvo::NodeHome host_view{home, service.origin()};
  EXPECT_FALSE(quvo::is_paired(host_view) && quvo::read_device_id(host_view) == "dev-old")
      << "the old device counts as paired against the new service";
}

// FIFOs in the home's place of its files are not opened: the node neither hangs nor stops obeying.
TEST(NodeLogin, FifosInTheHomeAreNotRead) {
  for (const char* name : {"config.json", "tokens.json", "paired.json", "state.json"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ASSERT_EQ(::mkfifo((home / name).c_str(), 0600), 0);
    ScriptedService service(
        {{"/v1/nodes/pair/start", {{200, start_answer()}}}, {"/v1/nodes/pair/poll", {{200, kApproved}}}});
    const auto login = run_cli(home, {"login", "--json", "--api", service.origin(), "--edge", service.origin()});
    EXPECT_EQ(login.code, 0) << login.out;
    EXPECT_NE(run_cli(home, {"workspaces", "list"}).code, -1) << "workspaces list ended";
  }
}

// Whoever stops a pairing (Ctrl-C, or the app with SIGTERM, also when the app dies) voids the code
// at the service.
TEST(NodeLogin, StopsOnSignals) {
  TempDir dir;
  const fs::path home = dir / "home";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    LocalBackend backend({"--pairing", "manual"});
    platform::Command command;
    command.program = node_program().string();
    command.args = {"--home", home.string(), "login", "--json", "--api", backend.origin(), "--edge", backend.origin()};
    command.out = platform::Stdio::null();
    auto child = platform::Child::spawn(command);
    ASSERT_TRUE(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A poll shows the node holds the code's pairing id; a signal during the start request itself
    // ends the login before there is a pairing to cancel.
    while (backend.bodies_of("/v1/nodes/pair/poll").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(backend.pairings().size(), 1u);
    ASSERT_FALSE(backend.bodies_of("/v1/nodes/pair/poll").empty());
    child->signal(sig);
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(128 + sig)) << status->text();
    const auto cancels = backend.bodies_of("/v1/nodes/pair/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].value("pairingId", ""), backend.pairings()[0].value("pairingId", "-"));
    EXPECT_FALSE(fs::exists(home / "paired.json"));
  }
}

}  // namespace
}  // namespace quvo::test
