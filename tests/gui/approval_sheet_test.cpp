// The approval sheet end to end: the real node lists an approval, the poller brings up the sheet, a click
// in the web client's sheet decides it through pkcheck, and the node records the decision.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "node/nodeapi.h"
#include "node/poller.h"
#include "node/supervisor.h"
#include "support/fake_pkcheck.h"
#include "support/node_harness.h"
#include "support/notification_server.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

using namespace quvo;
using namespace quvo::test;

namespace {

Json node_answer(const AppState& state, const char* op) {
  auto answer = node_call(state.node_home, op, Json::object(), 5s);
  return answer ? *answer : Json(node_error_message(answer.error()));
}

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
  dir.write("home/paired.json", R"({"deviceId":"dev-9","name":"Test"})");
  std::filesystem::create_directories(dir / "logs");
  state->node_home = {dir / "home", {}};
  state->supervisor = spawn_supervisor(
      {state->node_home, dir / "logs" / "node.log", node_program(), true, {}}, {});
  spawn_poller(app);
  ASSERT_TRUE(run_until([&] { return state->status_cache.copy().reachable; }, 20s)) << file_text(dir / "logs" / "node.log");

  ASSERT_EQ(run_cli(dir / "home", {"approvals", "add", "Open the text editor"}).code, 0);
  platform::WebWindow* sheet = nullptr;
  ASSERT_TRUE(run_until([&] {
    sheet = app.window("approval");
    return sheet && sheet->is_visible();
  })) << "the sheet did not open";
  ASSERT_TRUE(wait_loaded(*sheet));
  EXPECT_TRUE(run_until([&] { return !notifications.shown().empty(); })) << "no notification";
  for (const auto& n : notifications.shown()) {
    EXPECT_EQ(n.title, "Quvo wants to use this computer");
    EXPECT_EQ(n.body, "Open the text editor");
  }
  // This test program serves the real web client: the sheet is its own page.
  ASSERT_TRUE(run_until([&] { return page_text(*sheet, ".summary") == "Open the text editor"; }))
      << eval_js(*sheet, "document.documentElement.outerHTML").value_or("?");

  {
    // polkit says no: the request stays, in the sheet and in the node.
    FakePkcheck pkcheck("exit 2");
    ASSERT_EQ(eval_js(*sheet, "document.querySelector('[data-decision=allow]').click(); true"), "true");
    EXPECT_TRUE(run_until([&] { return page_text(*sheet, ".note") == "Not confirmed."; })) << page_text(*sheet, "main");
    EXPECT_EQ(pkcheck.calls().size(), 1u);
    EXPECT_EQ(node_answer(*state, "approvals.list").size(), 1u);
    EXPECT_TRUE(sheet->is_visible());
  }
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
  EXPECT_EQ(invoke(*sheet, "approval_current", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_EQ(notifications.shown().size(), 1u) << "one notification for one approval";

  std::thread([state] { stop_node(*state, StopReason::AppQuit); }).detach();
  EXPECT_TRUE(run_until([&] { return state->supervisor.state() == SupState::Stopped; }, 8s));
}
