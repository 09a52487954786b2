// The approval sheet end to end: the real node lists an approval, the poller brings up the sheet, a click
// in the web client's sheet decides it through pkcheck, and the node records the decision.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "computer/polkit.h"
#include "node/local_api.h"
#include "node/poller.h"
#include "node/supervisor.h"
#include "program/poll_fan_out.h"
#include "support/fake_pkcheck.h"
#include "support/node_harness.h"
#include "support/notification_server.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

using namespace quvo;
using namespace quvo::test;

namespace {

// Calls `op` on the node with an empty object and a 5 s limit. A failed call comes back as its
// error message in a JSON string, so the size and equality checks below fail with that message
// instead of throwing.
Json node_answer(const AppState& state, const char* op) {
  auto answer = node_call(state.node_home, op, Json::object(), 5s);
  return answer ? *answer : Json(node_error_message(answer.error()));
}

// The script yields the element's text, or '' when nothing matches, as JSON text, which is parsed
// back into a string. When evaluation fails, the error text is returned, so a waiting loop keeps
// polling and a failure message shows why.
std::string page_text(platform::WebWindow& w, const char* selector) {
  auto text = eval_js(w, std::string("document.querySelector('") + selector + "')?.textContent ?? ''");
  return text ? Json::parse(*text).get<std::string>() : text.error();
}

}  // namespace

TEST(ApprovalSheet, NodeApprovalDecidedByAClickInTheSheet) {
  NotificationServer notifications;
  ASSERT_TRUE(notifications.ready());
  platform::App& app = shell_app();
  const auto state = app.try_state<AppState>();
  TempDir dir;
  // The node home has its paired.json before the supervisor starts the node program. The node's
  // log is kept in a folder of its own so it can be printed when the node never becomes reachable.
  dir.write("home/paired.json", R"({"deviceId":"dev-9","name":"Test"})");
  std::filesystem::create_directories(dir / "logs");
  state->node_home = {dir / "home", {}};
  state->supervisor = spawn_supervisor({state->node_home, dir / "logs" / "node.log", node_program(), true, {}}, {});
  spawn_poller(app, fan_out_poll);
  ASSERT_TRUE(run_until([&] { return state->status_cache.copy().reachable; }, 20s))
      << file_text(dir / "logs" / "node.log");

  // The approval is added through the node's command line. From then on the poller alone has to
  // bring up the sheet.
  ASSERT_EQ(run_cli(dir / "home", {"approvals", "add", "Open the text editor"}).code, 0);
  platform::WebWindow* sheet = nullptr;
  ASSERT_TRUE(run_until([&] {
    sheet = app.window("approval");
    return sheet && sheet->is_visible();
  })) << "the sheet did not open";
  ASSERT_TRUE(wait_loaded(*sheet));
  EXPECT_TRUE(run_until([&] { return !notifications.shown().empty(); })) << "no notification";
  // Every notification shown must carry this title and body. Their count is checked once the
  // approval has been decided.
  for (const auto& n : notifications.shown()) {
    EXPECT_EQ(n.title, "Quvo wants to use this computer");
    EXPECT_EQ(n.body, "Open the text editor");
  }
  // This test program serves the real web client: the sheet is its own page.
  ASSERT_TRUE(run_until([&] { return page_text(*sheet, ".summary") == "Open the text editor"; }))
      << eval_js(*sheet, "document.documentElement.outerHTML").value_or("?");

  {
    // polkit says no: the request stays, in the sheet and in the node.
    FakePkcheck pkcheck("exit 1");
    // The click is followed by `true` so the evaluation yields a known value once the click has
    // been dispatched.
    ASSERT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=allow]').click(); true"), "true");
    EXPECT_TRUE(run_until([&] { return page_text(*sheet, ".note") == "Not confirmed."; })) << page_text(*sheet, "main");
    // polkit was asked exactly once, and the approval is still pending in the node.
    EXPECT_EQ(pkcheck.calls().size(), 1u);
    EXPECT_EQ(node_answer(*state, "approvals.list").size(), 1u);
    EXPECT_TRUE(sheet->is_visible());
  }
  {
    // No authentication agent in the session: the sheet says what to install.
    FakePkcheck no_agent("exit 2");
    ASSERT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=allow]').click(); true"), "true");
    EXPECT_TRUE(run_until([&] { return page_text(*sheet, ".note") == std::string(kPolkitNoAgentText); }))
        << page_text(*sheet, "main");
    EXPECT_EQ(node_answer(*state, "approvals.list").size(), 1u);
  }
  // Each FakePkcheck lives only for its block, so each click meets the exit status of the fake
  // made just before it. Exit 0 confirms, and the approval is decided.
  FakePkcheck pkcheck("exit 0");
  ASSERT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=allow]').click(); true"), "true");
  ASSERT_TRUE(run_until([&] {
    const Json activity = node_answer(*state, "activity");
    return activity.is_array() && !activity.empty() && activity.back()["summary"] == "Allowed: Open the text editor";
  })) << node_answer(*state, "activity").dump();
  EXPECT_EQ(node_answer(*state, "approvals.list"), Json::array());
  EXPECT_TRUE(run_until([&] { return !sheet->is_visible(); })) << "the sheet stayed open";
  // polkit was asked about this process, the one that lets the node go ahead.
  EXPECT_EQ(pkcheck.calls(), std::vector<std::string>{"--action-id org.freedesktop.policykit.exec --process " +
                                                      std::to_string(::getpid()) + " --allow-user-interaction"});
  // With no approval pending, approval_current answers ok with null.
  EXPECT_EQ(invoke(*sheet, "approval_current", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_EQ(notifications.shown().size(), 1u) << "one notification for one approval";

  // Returns the summary of the newest activity entry, or an empty string when the answer is not a
  // non-empty array.
  auto last_activity = [&] {
    const Json activity = node_answer(*state, "activity");
    return activity.is_array() && !activity.empty() ? activity.back().value("summary", "") : "";
  };
  // A second approval reuses the same sheet window, which must show again with the new summary.
  ASSERT_EQ(run_cli(dir / "home", {"approvals", "add", "Delete old logs"}).code, 0);
  ASSERT_TRUE(run_until([&] { return sheet->is_visible() && page_text(*sheet, ".summary") == "Delete old logs"; }));
  {
    // polkit installed but not running: nothing is allowed, and the sheet says why.
    FakePkcheck broken("exit 127");
    ASSERT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=allow]').click(); true"), "true");
    EXPECT_TRUE(run_until([&] {
      return page_text(*sheet, ".note") ==
             "This computer could not confirm you: its authorisation service is not running.";
    })) << page_text(*sheet, "main");
    EXPECT_EQ(node_answer(*state, "approvals.list").size(), 1u);
  }
  {
    // A check that never answers: Deny stays available, denies at once and ends the check.
    TempDir pids;
    // The shell writes its own PID and then execs sleep, which keeps that PID. The file therefore
    // names the very process that must be ended.
    FakePkcheck hung("echo $$ > '" + (pids / "pid").string() + "'; exec /bin/sleep 600");
    ASSERT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=allow]').click(); true"), "true");
    ASSERT_TRUE(run_until([&] { return !file_text(pids / "pid").empty(); })) << "pkcheck did not start";
    const pid_t check = std::stoi(file_text(pids / "pid"));
    // While the allow check hangs, Deny must still be enabled.
    EXPECT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=deny]').disabled"), "false");
    ASSERT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=deny]').click(); true"), "true");
    EXPECT_TRUE(run_until([&] { return last_activity() == "Denied: Delete old logs"; })) << last_activity();
    EXPECT_TRUE(run_until([&] { return !sheet->is_visible(); })) << "the sheet stayed open";
    // Signal 0 only tests whether the process exists. A nonzero result means the hung check has
    // gone.
    EXPECT_TRUE(run_until([&] { return ::kill(check, 0) != 0; })) << "pkcheck outlived its request";
    EXPECT_EQ(node_answer(*state, "approvals.list"), Json::array());
  }

  // Stopping runs on a detached thread while this thread waits up to 8 s for the supervisor to
  // report Stopped.
  std::thread([state] { stop_node(*state, StopReason::AppQuit); }).detach();
  EXPECT_TRUE(run_until([&] { return state->supervisor.state() == SupState::Stopped; }, 8s));
}
