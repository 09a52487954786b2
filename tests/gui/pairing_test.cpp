// Pairing end to end: pages start, follow and cancel it through the bridge, the real quvo-node's
// `login` talks to the local backend (a fake one where a row needs a login that never cancels its code
// or that crashes), and the supervisor runs the real node once it is paired.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/state.h"
#include "node/pairing.h"
#include "node/supervisor.h"
#include "platform/desktop/autostart.h"
#include "shell/autostart.h"
#include "support/backend.h"
#include "support/node_harness.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::recorded_named;
using test::run_until;

using test::node_program;

// The application with its command channel and the one AppState of this process, which every
// scenario reuses with a node home, backend and supervisor of its own, as pairings follow each other
// in one run of the program.
struct Pages {
  platform::App& app;
  std::shared_ptr<AppState> state;
  platform::WebWindow *main = nullptr, *chat = nullptr, *quick = nullptr;

  Pages() : app(test::shell_app()), state(app.try_state<AppState>()) {
    main = open("main", "index.html");
    chat = open("win-1", "index.html?win=win-1");
    quick = open("quickask", "index.html#quickask");
  }
  platform::WebWindow* open(const std::string& label, const std::string& url) {
    platform::WindowOptions options;
    options.label = label;
    options.url = url;
    const auto created = app.create_window(options);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    platform::WebWindow* w = *created;
    EXPECT_TRUE(test::wait_loaded(*w));
    test::record(*w, {"pairing"});
    return w;
  }
  // The command's answer as {"ok": value} or {"error": sentence}.
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return call(*main, "try { return {ok: await window.__quvoBridge.invoke(" + Json(command).dump() + ", " +
                           args.dump() + ")}; } catch (e) { return {error: e}; }");
  }
  // The states of the "pairing" events a window received, space-separated.
  static std::string states(platform::WebWindow& w) {
    std::string out;
    for (const auto& s : recorded_named(w, "pairing")) out += (out.empty() ? "" : " ") + s.value("state", "?");
    return out;
  }
  void forget_events() {
    for (auto* w : {main, chat, quick}) call(*w, "window.__events.length = 0; return 1;");
  }
};

Pages& pages() {
  static Pages p;
  return p;
}

// A supervisor over the scenario's node home, recording the states it enters.
class Supervision {
 public:
  Supervision(AppState& state, const test::TempDir& dir) {
    std::filesystem::create_directories(dir / "logs");
    state.supervisor =
        spawn_supervisor({state.node_home, dir / "logs" / "node.log", node_program(), true, {}}, [this](SupState s) {
          std::lock_guard lock(mutex_);
          seen_ += std::string(seen_.empty() ? "" : " ") + std::string(sup_state_name(s));
        });
  }
  std::string seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::string seen_;
};

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

bool ends_with_any(const std::string& states, std::initializer_list<const char*> finals) {
  for (const char* f : finals)
    if (states.ends_with(f)) return true;
  return false;
}

TEST(Pairing, Scenarios) {
  enum class Home { Empty, Revoked, Paired };
  // QuietLogin shows a real code and never cancels it, so every cancel the backend gets is the app's;
  // CrashingLogin shows one and dies.
  enum class Program { Node, QuietLogin, QuietLoginWithGrandchild, CrashingLogin, Missing };
  enum class Action { None, Cancel, SecondStart };
  struct Row {
    const char* name;
    const char* backend;  // the local backend's pairing mode
    Home home;
    bool force;
    Program program;
    Action action;
    const char* start_error;  // pair_start's rejection, if any
    const char* states;       // the "pairing" events the app windows receive
    Json final_status;        // the status pair_status answers at the end
    bool paired_after;
    const char* supervisor;        // the supervisor's states, from the start
    bool block_autostart = false;  // start at login cannot be switched on during the row
    bool autostart_after = false;  // start at login is on at the end (it is off at the start)
    bool voids_code = false;       // the app cancels the code it showed, once
  } rows[] = {
      {"approved while start at login cannot be switched on",
       "approve",
       Home::Empty,
       false,
       Program::Node,
       Action::None,
       nullptr,
       "starting code approved done",
       {{"state", "done"}, {"approvedBy", "you@example.com"}},
       true,
       "starting running",
       true,
       false},
      {"approved after the code was shown",
       "approve",
       Home::Revoked,
       false,
       Program::Node,
       Action::None,
       nullptr,
       "starting code approved done",
       {{"state", "done"}, {"approvedBy", "you@example.com"}},
       true,
       "revoked starting running",
       false,
       true},
      {"declined",
       "decline",
       Home::Empty,
       false,
       Program::Node,
       Action::None,
       nullptr,
       "starting code failed",
       {{"state", "failed"},
        {"reason", "denied"},
        {"message", "The code was declined on your other device. Try again if that was a mistake."}},
       false,
       ""},
      {"expired",
       "expire",
       Home::Empty,
       false,
       Program::Node,
       Action::None,
       nullptr,
       "starting code failed",
       {{"state", "failed"}, {"reason", "expired"}, {"message", "The code expired before it was approved. Try again."}},
       false,
       ""},
      {"plan limit",
       "plan-limit",
       Home::Empty,
       false,
       Program::Node,
       Action::None,
       nullptr,
       "starting failed",
       {{"state", "failed"},
        {"reason", "upgrade_required"},
        {"message", "Your plan includes one computer. Upgrade to add this one."}},
       false,
       ""},
      {"already paired",
       "approve",
       Home::Paired,
       false,
       Program::Node,
       Action::None,
       nullptr,
       "starting failed",
       {{"state", "failed"},
        {"reason", "already_paired"},
        {"message", "This computer is already connected. Reconnect to connect it again with this account."}},
       true,
       "starting running"},
      {"already paired, forced",
       "approve",
       Home::Paired,
       true,
       Program::Node,
       Action::None,
       nullptr,
       "starting code approved done",
       {{"state", "done"}, {"approvedBy", "you@example.com"}},
       true,
       "starting running paused starting running"},
      {"cancelled while the code is shown",
       "manual",
       Home::Empty,
       false,
       Program::QuietLoginWithGrandchild,
       Action::Cancel,
       nullptr,
       "starting code cancelled",
       {{"state", "cancelled"}},
       false,
       "",
       false,
       false,
       true},
      {"a second start while one runs",
       "manual",
       Home::Empty,
       false,
       Program::QuietLogin,
       Action::SecondStart,
       nullptr,
       "starting code cancelled",
       {{"state", "cancelled"}},
       false,
       "",
       false,
       false,
       true},
      {"the login crashes while the code is shown",
       "manual",
       Home::Empty,
       false,
       Program::CrashingLogin,
       Action::None,
       nullptr,
       "starting code failed",
       {{"state", "failed"}, {"reason", "failed"}, {"message", kHelperCrashedText}},
       false,
       "",
       false,
       false,
       true},
      {"node program missing", "approve", Home::Empty, false, Program::Missing, Action::None,
       "The Quvo AI helper is missing from this installation.", "", nullptr, false, ""},
  };
  Pages& p = pages();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    test::LocalBackend backend({"--pairing", row.backend, "--after", "400"});
    ASSERT_FALSE(backend.origin().empty());
    const Json before = p.invoke("pair_status").at("ok");
    p.forget_events();

    p.state->server_config.api_url = backend.origin() + "/";
    p.state->server_config.edge_url = backend.origin() + "/";
    p.state->node_home = set_expected_api_url({dir / "home", ""}, p.state->server_config.api_url);
    std::filesystem::create_directories(dir / "home");
    if (row.home == Home::Revoked) dir.write("home/revoked.json", "{}");
    if (row.home == Home::Paired) {
      // A home the app paired before, which switched start at login on then.
      dir.write("home/paired.json", R"({"deviceId":"dev-old","name":"Box"})");
      dir.write("home/config.json", Json{{"api_url", backend.origin()}}.dump());
      dir.write("home/autostart-set", "1\n");
    }
    ASSERT_TRUE(disable_autostart(p.app));
    const auto autostart_dir = platform::autostart_path("x").parent_path();
    if (row.block_autostart) {
      std::filesystem::remove_all(autostart_dir);
      std::filesystem::create_directories(autostart_dir.parent_path());
      std::ofstream(autostart_dir) << "not a folder";
    }
    const std::filesystem::path fake_node = QUVO_FIXTURES_DIR "/fake-node.mjs";
    const auto program = row.program == Program::Node                       ? node_program()
                         : row.program == Program::Missing                  ? dir / "no-such-node"
                         : row.program == Program::QuietLoginWithGrandchild ? dir / "node-with-grandchild"
                                                                            : fake_node;
    dir.write("home/fake-node-mode", row.program == Program::CrashingLogin ? "login-crash" : "login-quiet");
    // A launcher that leaves a grandchild holding the output, immune to SIGTERM, then becomes the node.
    dir.write("node-with-grandchild",
              "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho $! > \"$(dirname \"$0\")/grandchild\"\n"
              "trap - TERM\nexec '" +
                  fake_node.string() + "' \"$@\"\n");
    std::filesystem::permissions(dir / "node-with-grandchild", std::filesystem::perms::owner_all);
    ::setenv("QUVO_NODE_BIN", program.c_str(), 1);
    Supervision supervision(*p.state, dir);
    if (row.home == Home::Paired) {
      ASSERT_TRUE(run_until([&] { return supervision.seen().ends_with("running"); }, 15s));
    }
    // The supervisor has looked at a revoked home before the pairing starts, however slow the machine.
    if (row.home == Home::Revoked) {
      ASSERT_TRUE(run_until([&] { return supervision.seen() == "revoked"; }, 15s));
    }

    const Json started = p.invoke("pair_start", {{"force", row.force}});
    if (row.start_error) {
      EXPECT_EQ(started, Json({{"error", row.start_error}}));
      test::pump(300ms);
      EXPECT_EQ(Pages::states(*p.main), "");
      EXPECT_EQ(p.invoke("pair_status").at("ok"), before) << "a refused start changes nothing";
      stop_node(*p.state, StopReason::AppQuit);
      continue;
    }
    ASSERT_EQ(started, Json({{"ok", nullptr}}));
    if (row.action != Action::None) {
      ASSERT_TRUE(run_until([&] { return Pages::states(*p.main) == "starting code"; }));
      const auto session = p.state->pairing_session.copy();
      ASSERT_TRUE(session);
      const pid_t child = session->process()->pid();
      if (row.action == Action::SecondStart) {
        EXPECT_EQ(p.invoke("pair_start", {{"force", true}}), Json({{"error", "Pairing is already in progress."}}));
      }
      EXPECT_EQ(p.invoke("pair_cancel"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(run_until([&] { return Pages::states(*p.main).ends_with("cancelled"); }, 10s));
      EXPECT_TRUE(process_gone(child));
      if (row.program == Program::QuietLoginWithGrandchild) {
        const pid_t grandchild = std::stoi(test::file_text(dir / "grandchild"));
        EXPECT_TRUE(run_until([&] { return process_gone(grandchild); }, 2s)) << "the whole group is gone";
      }
    }
    ASSERT_TRUE(run_until(
        [&] {
          return ends_with_any(Pages::states(*p.main), {"done", "failed", "cancelled"});
        },
        30s))
        << Pages::states(*p.main);
    EXPECT_EQ(Pages::states(*p.main), row.states);
    // The request is sent in the background: waited for here, and counted again once the row is done.
    const auto cancels = [&] { return backend.bodies_of("/v1/nodes/pair/cancel"); };
    if (row.voids_code) {
      EXPECT_TRUE(run_until([&] { return !cancels().empty(); }, 10s)) << "the app voids its code";
    }
    EXPECT_TRUE(run_until([&] { return Pages::states(*p.chat) == row.states; }));
    EXPECT_EQ(Pages::states(*p.quick), "") << "only the app windows hear of pairing";
    EXPECT_EQ(p.invoke("pair_status").at("ok"), row.final_status);
    const Json code_event =
        recorded_named(*p.main, "pairing").size() > 1 ? recorded_named(*p.main, "pairing")[1] : Json();
    if (code_event.value("state", "") == "code") {
      EXPECT_EQ(code_event.value("code", ""), backend.pairings().at(0).value("code", "-"));
      EXPECT_TRUE(code_event.contains("shownAt") && code_event.contains("url") && code_event.contains("expiresIn"));
      EXPECT_FALSE(code_event.contains("pairing_id") || code_event.contains("pairingId")) << "the id stays in the host";
    }

    const auto& home = p.state->node_home;
    EXPECT_EQ(is_paired(home), row.paired_after);
    const bool done = row.final_status.at("state") == "done";
    EXPECT_EQ(is_setup_done(home), done);
    if (done) {
      EXPECT_FALSE(is_revoked(home));
      EXPECT_NE(read_device_id(home).value_or("dev-old"), "dev-old");
    }
    EXPECT_TRUE(run_until([&] { return supervision.seen() == row.supervisor; }, 10s))
        << supervision.seen() << "\n"
        << test::file_text(dir / "logs" / "node.log");
    EXPECT_EQ(autostart_enabled(p.app), row.autostart_after);
    EXPECT_EQ(std::filesystem::exists(home.dir / "autostart-set"), row.home == Home::Paired || row.autostart_after)
        << "the marker means start at login was really switched on";
    if (row.block_autostart) std::filesystem::remove(autostart_dir);
    if (row.voids_code) {
      EXPECT_EQ(cancels(), std::vector{Json({{"pairingId", backend.pairings().at(0).at("pairingId")}})});
      EXPECT_EQ(backend.pairings().at(0).value("status", ""), "cancelled") << "the code can no longer be approved";
    } else {
      EXPECT_EQ(cancels().size(), 0u) << "a pairing with an outcome has nothing to cancel";
    }
    stop_node(*p.state, StopReason::AppQuit);
  }
  ::unsetenv("QUVO_NODE_BIN");
}

TEST(Pairing, LocalLoginPointsToTheOtherWays) {
  for (const char* which : {"", "anything"})
    EXPECT_EQ(pages().invoke("local_login", {{"which", which}}),
              Json({{"error",
                     "Connecting automatically works on macOS for now. Paste a token or use the code option "
                     "instead."}}))
        << which;
}

}  // namespace
}  // namespace quvo
