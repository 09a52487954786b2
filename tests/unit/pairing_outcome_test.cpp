// How a pairing ends when its login child does not simply finish: it crashes, floods, falls silent, or
// is stopped while its pairing is being saved. The outcome follows what the node home holds, a code
// left out is voided with the app's own cancel request, and the user is told what happened.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/state.h"
#include "http_server.h"
#include "node/pairing.h"
#include "node/supervisor.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The service's cancel endpoint: records the body of every request it gets.
struct CancelRecorder {
  std::mutex mutex;
  std::vector<std::string> bodies;
  TestServer server{[this](TestServer& s, int fd) {
    const std::string request = s.request();
    {
      std::lock_guard lock(mutex);
      if (request.starts_with("POST /v1/nodes/pair/cancel "))
        bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
    }
    TestServer::respond(fd, 200, "{\"ok\":true}");
  }};
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return bodies;
  }
};

// The login child's lines, and how it saves a pairing in its home (the folder after "--home").
const std::string kCode = "echo '{\"event\":\"code\",\"code\":\"ABCD2345\",\"pairingId\":\"ab-12\"}'\n";
const std::string kSave = "printf '{\"deviceId\":\"dev-new\"}' > \"$2/paired.json\"\n";
const std::string kApproved = "echo '{\"event\":\"approved\",\"approvedBy\":{\"email\":\"a@b.c\"}}'\n";
const std::string kUntilStopped = "while :; do sleep 0.05; done\n";

TEST(PairingOutcome, FollowsTheHomeAndVoidsACodeLeftOut) {
  const std::string cancel_body = "{\"pairingId\":\"ab-12\"}";
  enum class Act { None, Cancel, Go };  // Go: the file "go" appears in the home, which the child may wait for
  struct Case {
    const char* name;
    std::string script;
    Act act;
    const char* act_in;  // the status when the test acts
    const char* state;
    std::string message;  // of a failed pairing
    size_t cancels;       // requests the service gets
    bool earlier_pairing = false;
  } cases[] = {
      {"crashes while the code is shown", kCode + "kill -KILL $$\n", Act::None, nullptr, "failed", kHelperCrashedText,
       1},
      {"ends without a word while the code is shown", kCode + "exit 5\n", Act::None, nullptr, "failed",
       kHelperQuitText + std::string("5). Try again."), 1},
      {"floods after the code", kCode + "while [ ! -e \"$2/go\" ]; do sleep 0.05; done\nexec yes\n", Act::Go, "code",
       "failed", kHelperFloodedText, 1},
      {"falls silent after the code", kCode + "exec >&- 2>&-\nexec sleep 30\n", Act::None, nullptr, "failed",
       kHelperHungText, 1},
      {"says why it failed", kCode + "echo '{\"event\":\"error\",\"code\":\"denied\"}'\nexit 1\n", Act::None, nullptr,
       "failed", "The code was declined on your other device. Try again if that was a mistake.", 0},
      {"cancelled while approved", kCode + kSave + kApproved + "trap 'exit 0' TERM\n" + kUntilStopped, Act::Cancel,
       "approved", "done", "", 0},
      {"cancelled as the approval is saved, killed after the save",
       kCode + "trap '" + kSave + "kill -KILL $$' TERM\n" + kUntilStopped, Act::Cancel, "code", "done", "", 1},
      {"cancelled with an earlier pairing in the home", kCode + "trap 'exit 143' TERM\n" + kUntilStopped, Act::Cancel,
       "code", "cancelled", "", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelRecorder service;
    test::TempDir dir;
    dir.write("node", "#!/bin/sh\n" + c.script);
    std::filesystem::permissions(dir / "node", std::filesystem::perms::owner_all);
    ::setenv("QUVO_NODE_BIN", (dir / "node").c_str(), 1);
    std::filesystem::create_directories(dir / "home");
    if (c.earlier_pairing) dir.write("home/paired.json", R"({"deviceId":"dev-old"})");
    auto state = std::make_shared<AppState>();
    state->node_home = {dir / "home", ""};
    state->server_config.api_url = service.server.origin() + "/";
    state->server_config.edge_url = service.server.origin() + "/";
    state->supervisor = SupervisorHandle::unattended(SupState::Unpaired);

    ASSERT_TRUE(start_pairing(nullptr, state, false));
    if (c.act != Act::None) {
      ASSERT_TRUE(eventually([&] { return get_pairing_status(*state).state == c.act_in; }));
      if (c.act == Act::Cancel) cancel_pairing(nullptr, state);
      else dir.write("home/go", "");
    }
    ASSERT_TRUE(eventually([&] {
      const auto s = get_pairing_status(*state).state;
      return !state->pairing_session.copy() && s != "starting" && s != "code" && s != "approved";
    }));
    const PairingStatus end = get_pairing_status(*state);
    EXPECT_EQ(end.state, c.state);
    EXPECT_EQ(end.message.value_or(""), c.message);
    if (c.cancels) {
      EXPECT_TRUE(eventually([&] { return service.taken().size() >= c.cancels; }, 10s));
    }
    EXPECT_EQ(service.taken(), std::vector<std::string>(c.cancels, cancel_body));
    const bool done = std::string_view(c.state) == "done";  // and so the node is restarted on the new pairing
    EXPECT_EQ(state->supervisor.take_queued_for_tests(),
              done ? std::vector{SupervisorCommand::Restart} : std::vector<SupervisorCommand>{});
    EXPECT_EQ(is_setup_done(state->node_home), done);
    if (c.earlier_pairing) {
      EXPECT_EQ(read_device_id(state->node_home), "dev-old");
    }
  }
  ::unsetenv("QUVO_NODE_BIN");
}

}  // namespace
}  // namespace quvo
