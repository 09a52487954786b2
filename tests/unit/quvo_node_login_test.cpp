// The real quvo-node's `login` against the local backend: every outcome in both output forms, read
// back with the host's own line parser, the files a pairing leaves, and how it stops on a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "node/login_protocol.h"
#include "support/backend.h"
#include "support/node_harness.h"
#include "support/temp_dir.h"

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
      seen += "code(" + std::string(c->pairing_id ? "id" : "") + (c->url ? ",url" : "") + (c->expires_in ? ",expiry" : "") + ") ";
    else if (const auto* a = std::get_if<Approved>(&e))
      seen += "approved(" + a->approved_by.value_or("") + ") ";
    else if (const auto* err = std::get_if<Error>(&e))
      seen += "error(" + err->code + ") ";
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
  } cases[] = {
      {"approved", "approve", false, {"--json"}, 0, "code(id,url,expiry) approved(you@example.com) ", true},
      {"approved, plain", "approve", false, {}, 0, "code() approved() ", true},
      {"declined", "decline", false, {"--json"}, 1, "code(id,url,expiry) error(denied) ", false},
      {"declined, plain", "decline", false, {}, 1, "code() error(denied) ", false},
      {"expired", "expire", false, {"--json"}, 2, "code(id,url,expiry) error(expired) ", false},
      {"plan limit", "plan-limit", false, {"--json"}, 1, "error(upgrade_required) ", false},
      {"plan limit, plain", "plan-limit", false, {}, 1, "error(upgrade_required) ", false},
      {"already paired", "approve", true, {"--json"}, 1, "error(already_paired) ", true},
      {"already paired, forced", "approve", true, {"--json", "--force"}, 0, "code(id,url,expiry) approved(you@example.com) ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalBackend backend({"--pairing", c.mode, "--after", "150"});
    ASSERT_FALSE(backend.origin().empty());
    fs::remove_all(home);
    fs::create_directories(home);
    // A revoked pairing is void, so a home paired before is revoked only where it is paired anew.
    if (!c.paired_before || c.code == 0) write_file(home / "revoked.json", "{}");
    if (c.paired_before) {
      write_paired(home, "dev-old");
      write_file(home / "config.json", R"({"api_url":"https://elsewhere.example","policy":{"terminal_confinement":"off"}})");
    }
    std::vector<std::string> args{"login", "--api", backend.origin() + "/", "--edge", backend.origin(), "--name", "Box"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_cli(home, args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(read_events(r.out), c.events) << r.out;
    EXPECT_EQ(fs::exists(home / "paired.json"), c.paired_after);
    if (c.paired_before && c.code != 0) {
      EXPECT_EQ(backend.bodies_of("/v1/nodes/pair/start").size(), 0u);
    }
    if (c.code != 0) continue;

    const auto paired = NJson::parse(read_file(home / "paired.json"));
    EXPECT_NE(paired.value("deviceId", "dev-old"), "dev-old");
    EXPECT_EQ(paired.value("name", ""), "Box");
    EXPECT_EQ(backend.bodies_of("/v1/nodes/pair/start").at(0).value("name", ""), "Box");
    const auto config = NJson::parse(read_file(home / "config.json"));
    EXPECT_EQ(config.value("api_url", ""), backend.origin()) << "stored without the trailing slash";
    EXPECT_EQ(config.value("edge_url", ""), backend.origin());
    EXPECT_EQ(config["policy"].value("terminal_confinement", ""), c.paired_before ? "off" : "strict");
    struct stat st {};
    ASSERT_EQ(::stat((home / "tokens.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "credentials are private";
    EXPECT_FALSE(fs::exists(home / "revoked.json")) << "a new pairing ends the revocation";
  }
}

// Credentials go over plain http only to this computer, unless the user chose that server.
TEST(NodeLogin, RefusesPlainHttpBeyondThisComputer) {
  TempDir dir;
  const fs::path home = dir / "home";
  const auto r = run_cli(home, {"login", "--json", "--api", "http://192.0.2.7:18080", "--edge", "https://edge.example"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(read_events(r.out), "error(insecure_address) ");
  EXPECT_FALSE(fs::exists(home / "paired.json"));
}

// Ctrl-C tells the service that the code is void; SIGTERM comes from the app, which tells it itself.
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (backend.pairings().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(backend.pairings().size(), 1u);
    child->signal(sig);
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(128 + sig)) << status->text();
    const auto cancels = backend.bodies_of("/v1/nodes/pair/cancel");
    if (sig == SIGINT) {
      ASSERT_EQ(cancels.size(), 1u);
      EXPECT_EQ(cancels[0].value("pairingId", ""), backend.pairings()[0].value("pairingId", "-"));
    } else {
      EXPECT_TRUE(cancels.empty());
    }
    EXPECT_FALSE(fs::exists(home / "paired.json"));
  }
}

}  // namespace
}  // namespace quvo::test
