// The approval queue tick by tick, the decisions with every polkit outcome and node answer, and the signed
// allow that the real node checks.
#include "computer/approvals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <sstream>
#include <thread>

#include "computer/approver.h"
#include "computer/polkit.h"
#include "core/state.h"
#include "support/fake_pkcheck.h"
#include "support/node_harness.h"
#include "support/scripted_node.h"
#include "support/software_key.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using Calls = std::vector<std::string>;

// Stands in for the approval sheet by logging every call as one line, so a step's effect is
// compared as a single list; take returns the log and empties it, leaving the next step only its
// own calls.
class RecordingSheet : public ApprovalSheet {
 public:
  Calls calls;
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void notify(const std::string& title, const std::string& body) override {
    calls.push_back("notify " + title + ": " + body);
  }
  void send(const Json& payload) override { calls.push_back("send " + payload.dump()); }
  Calls take() { return std::exchange(calls, {}); }
};

// The identity of the approval the state holds now, or none when nothing is current; it reads a
// copy of the approval state.
std::optional<std::string> current_identity(const AppState& state) {
  const auto current = state.approval_state.copy().current;
  if (!current) return std::nullopt;
  return approval_identity(*current);
}

TEST(ApprovalQueue, IdentitiesPromptsAndPayloads) {
  struct Case {
    const char* approval;
    const char* identity;
  } cases[] = {
      {R"({"id":7,"ts":42})", "7-42"},
      {R"({"id":-3,"ts":"2024-01-01"})", R"(-3-"2024-01-01")"},
      {R"({"id":7})", "7-"},
      {R"({"ts":42})", "-1-42"},
      {R"({"id":7.5,"ts":1.5})", "-1-1.5"},
      {R"({"id":"7","ts":null})", "-1-null"},
      {R"({"id":9223372036854775808,"ts":1})", "-1-1"},
      {R"([7, 42])", "-1-"},
  };
  // An identity is the integer id and the ts as JSON text joined by a hyphen: a missing,
  // fractional, string or out-of-range id becomes -1, a string ts keeps its quotes, a null ts is
  // written null and a missing one is empty, so {"ts":42} gives -1-42.
  for (const auto& c : cases) EXPECT_EQ(approval_identity(Json::parse(c.approval)), c.identity) << c.approval;

  const Json approval = R"({"id":1,"nonce":"secret","summary":"s","extra":{"nonce":"kept"}})"_json;
  // Only the top-level nonce is dropped for the web client; a nested one, and a value that is not
  // an object, pass unchanged.
  EXPECT_EQ(approval_for_ui(approval), R"({"id":1,"summary":"s","extra":{"nonce":"kept"}})"_json);
  EXPECT_EQ(approval_for_ui(Json("text")), Json("text"));

  const std::string long_summary = std::string(299, 'a') + "\xc3\xa9";  // 300 characters, the last two bytes
  // The prompt keeps the first 200 characters of the summary after its prefix.
  EXPECT_EQ(approval_prompt(long_summary), "Allow Quvo AI to: " + std::string(200, 'a'));
  EXPECT_EQ(approval_prompt("\xc3\xa9t\xc3\xa9"), "Allow Quvo AI to: \xc3\xa9t\xc3\xa9");
}

// One run of ticks; each step is the node's list and what the sheet shows and hears.
TEST(ApprovalQueue, TicksShowAndHideTheSheet) {
  // 139 single-byte characters then one of three bytes: the notification body keeps the first 140
  // characters, so the cut lands after that character rather than inside it.
  const std::string long_summary = std::string(139, 'x') + "\xe2\x9c\x93" + std::string(160, 'y');
  const Json a = {{"id", 1}, {"ts", 100}, {"summary", "Open the editor"}, {"nonce", "n1"}, {"request_id", "r1"}};
  Json a_edited = a;
  a_edited["summary"] = "Open the editor now";
  const Json b = {{"id", 2}, {"ts", 101}, {"summary", long_summary}, {"nonce", "n2"}};
  const Json no_id = {{"ts", 5}};
  const std::string a_ui = approval_for_ui(a).dump(), b_ui = approval_for_ui(b).dump();
  // Every notify line starts with the approval title; the body is the summary, empty when the
  // approval has none.
  const std::string title = "notify " + std::string(kApprovalTitle) + ": ";

  // A new identity shows the sheet, notifies and sends the client's form; an unchanged identity
  // announces nothing, even with other approvals listed before it; when the current one leaves,
  // another listed one takes its place; an empty list or an answer that is not a list hides the
  // sheet and sends null; a known id with a new ts counts as new.
  struct Step {
    const char* name;
    Json list;
    std::optional<std::string> current;
    Calls calls;
  } steps[] = {
      {"nothing pending", Json::array(), std::nullopt, {}},
      {"a new approval", Json::array({a}), "1-100", {"show", title + "Open the editor", "send " + a_ui}},
      {"the same again", Json::array({a}), "1-100", {}},
      {"fields change but not id and ts", Json::array({a_edited}), "1-100", {}},
      {"several, the current one still listed", Json::array({b, a_edited}), "1-100", {}},
      {"resolved elsewhere, another waits",
       Json::array({b}),
       "2-101",
       {"show", title + std::string(139, 'x') + "\xe2\x9c\x93", "send " + b_ui}},
      {"expired or node unreachable", Json::array(), std::nullopt, {"hide", "send null"}},
      {"the undecided one comes back",
       Json::array({b}),
       "2-101",
       {"show", title + std::string(139, 'x') + "\xe2\x9c\x93", "send " + b_ui}},
      {"same id, new ts",
       Json::array({{{"id", 2}, {"ts", 102}}}),
       "2-102",
       {"show", title, R"(send {"id":2,"ts":102})"}},
      {"no id", Json::array({no_id}), "-1-5", {"show", title, "send " + no_id.dump()}},
      {"an answer that is not a list", Json::object(), std::nullopt, {"hide", "send null"}},
  };
  AppState state;
  RecordingSheet sheet;
  for (const auto& step : steps) {
    update_approvals(state, sheet, step.list);
    EXPECT_EQ(current_identity(state), step.current) << step.name;
    EXPECT_EQ(sheet.take(), step.calls) << step.name;
  }
  // The stored copy follows the list even when nothing is announced.
  update_approvals(state, sheet, Json::array({a}));
  update_approvals(state, sheet, Json::array({a_edited}));
  // The edit reached the stored copy without any call, and the copy is still the client's form
  // with the nonce removed.
  EXPECT_EQ((*current_approval(state))["summary"], "Open the editor now");
  EXPECT_FALSE(current_approval(state)->contains("nonce"));
}

// Decisions against a node whose answer to "approvals.resolve" the case sets, with pkcheck scripted.
TEST(ApprovalDecide, EachAnswerPolkitOutcomeAndNodeResult) {
  const Json approval = {{"id", 5}, {"ts", 1}, {"summary", "Open files"}, {"nonce", "n5"}};
  const std::string ok = test::ok_line(R"({"approval_id":5})");
  const std::string refused = test::error_line("bad_nonce", "The answer does not belong to this request.");
  const Json allow_req = {{"approval_id", 5}, {"allow", true}, {"nonce", "n5"}};
  const Json deny_req = {{"approval_id", 5}, {"allow", false}, {"nonce", "n5"}};
  Json always_req = allow_req;
  always_req["always"] = true;

  // A deny skips polkit and never sends always; an allow runs pkcheck once unless none is
  // installed, and its exit picks the error: 1 and 3 cancel, 2 means no agent, 126, 127 or a kill
  // mean polkit is broken. A node that refuses an allow gets a deny next, and a wrong or missing
  // id fails before pkcheck runs.
  struct Case {
    const char* name;
    int64_t id;
    bool allow, always;
    std::optional<std::string> pkcheck;  // the script's last line; none: no pkcheck on PATH
    std::optional<std::string> resolve;  // the node's answer; none: no node running
    std::expected<void, std::string> result;
    std::vector<Json> requests;  // the resolve params sent, in order
    bool stays;                  // still current and not decided afterwards
    size_t pkcheck_runs;
    Json current = Json(nullptr);  // the current approval, when not the usual one
  } cases[] = {
      {"deny needs no confirmation, never always", 5, false, true, "exit 0", ok, {}, {deny_req}, false, 0},
      {"allow always, polkit approves", 5, true, true, "exit 0", ok, {}, {always_req}, false, 1},
      {"allow, polkit refuses", 5, true, false, "exit 1", ok, std::unexpected(std::string("cancelled")), {}, true, 1},
      {"allow, no authentication agent to ask",
       5,
       true,
       false,
       "exit 2",
       ok,
       std::unexpected(std::string(kPolkitNoAgentText)),
       {},
       true,
       1},
      {"allow, polkit dismissed", 5, true, false, "exit 3", ok, std::unexpected(std::string("cancelled")), {}, true, 1},
      {"allow, no system bus",
       5,
       true,
       false,
       "exit 126",
       ok,
       std::unexpected(std::string(kPolkitBrokenText)),
       {},
       true,
       1},
      {"allow, polkitd not running",
       5,
       true,
       false,
       "exit 127",
       ok,
       std::unexpected(std::string(kPolkitBrokenText)),
       {},
       true,
       1},
      {"allow, pkcheck killed",
       5,
       true,
       false,
       "kill -9 $$",
       ok,
       std::unexpected(std::string(kPolkitBrokenText)),
       {},
       true,
       1},
      {"allow without pkcheck on the system", 5, true, false, std::nullopt, ok, {}, {allow_req}, false, 0},
      {"allow refused by the node: a deny follows",
       5,
       true,
       false,
       "exit 0",
       refused,
       std::unexpected(std::string("The answer does not belong to this request.")),
       {allow_req, deny_req},
       true,
       1},
      {"deny refused by the node",
       5,
       false,
       false,
       "exit 0",
       refused,
       std::unexpected(std::string("The answer does not belong to this request.")),
       {deny_req},
       true,
       0},
      {"node not running",
       5,
       true,
       false,
       "exit 0",
       std::nullopt,
       std::unexpected(std::string("The Quvo AI helper is not running.")),
       {},
       true,
       1},
      {"another id", 6, true, false, "exit 0", ok, std::unexpected(std::string(kRequestGone)), {}, true, 0},
      {"approval without a nonce",
       5,
       true,
       false,
       "exit 0",
       ok,
       {},
       {{{"approval_id", 5}, {"allow", true}}},
       false,
       1,
       Json{{"id", 5}, {"ts", 1}}},
      {"approval without an id",
       -1,
       true,
       false,
       "exit 0",
       ok,
       std::unexpected(std::string(kRequestGone)),
       {},
       true,
       0,
       Json{{"ts", 1}, {"nonce", "n"}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::optional<test::ScriptedNode> node;
    // A scripted node listens only when the case gives it an answer; otherwise nothing listens on
    // the node's socket.
    if (c.resolve) {
      node.emplace(dir / "node.sock");
      node->answer("approvals.resolve", *c.resolve);
    }
    std::optional<test::FakePkcheck> pkcheck;
    std::optional<test::ScopedPath> no_pkcheck;
    // Either a scripted pkcheck, or a PATH holding just an empty folder so none is found.
    if (c.pkcheck) pkcheck.emplace(*c.pkcheck);
    else no_pkcheck.emplace((dir / "empty").string());

    AppState state;
    // The node's home is the temporary folder where the scripted node's socket lives.
    state.node_home = {dir.path(), {}};
    // A null current in the case means the usual approval, with id 5 and nonce n5.
    const Json current = c.current.is_null() ? approval : c.current;
    state.approval_state.value.current = current;
    RecordingSheet sheet;

    EXPECT_EQ(decide_approval(state, sheet, c.id, c.allow, c.always), c.result) << c.name;
    // Member order is the client's business; compare as plain objects.
    std::vector<nlohmann::json> sent, expected(c.requests.begin(), c.requests.end());
    if (node)
      for (Json request : node->take_requests()) {
        EXPECT_EQ(request["op"], "approvals.resolve") << c.name;
        // The envelope fields are removed so that only the resolve parameters are compared.
        for (const char* envelope : {"op", "id", "token"}) request.erase(envelope);
        sent.push_back(request);
      }
    EXPECT_EQ(sent, expected) << c.name;
    EXPECT_EQ(pkcheck ? pkcheck->calls().size() : 0u, c.pkcheck_runs) << c.name;
    const ApprovalState after = state.approval_state.copy();
    // Success clears the current approval, records its identity as decided, hides the sheet and
    // sends null; every failure case leaves all three as they were.
    EXPECT_EQ(after.current.has_value(), c.stays) << c.name;
    EXPECT_EQ(after.decided.contains(approval_identity(current)), !c.stays) << c.name;
    EXPECT_EQ(sheet.take(), (c.stays ? Calls{} : Calls{"hide", "send null"})) << c.name;
  }
}

// After a decision the node may still list the approval: the next update skips decided identities,
// moving on to b, and once both are decided nothing becomes current.
TEST(ApprovalDecide, DecidedApprovalIsSkippedWhileTheNodeStillListsIt) {
  test::TempDir dir;
  test::ScriptedNode node(dir / "node.sock");
  node.answer("approvals.resolve", test::ok_line("{}"));
  AppState state;
  state.node_home = {dir.path(), {}};
  RecordingSheet sheet;
  const Json a = {{"id", 1}, {"ts", 1}}, b = {{"id", 2}, {"ts", 1}};

  update_approvals(state, sheet, Json::array({a, b}));
  EXPECT_EQ(current_identity(state), "1-1");
  // A deny runs no pkcheck, so this test places none.
  ASSERT_TRUE(decide_approval(state, sheet, 1, false, false));
  update_approvals(state, sheet, Json::array({a, b}));
  EXPECT_EQ(current_identity(state), "2-1");
  ASSERT_TRUE(decide_approval(state, sheet, 2, false, false));
  sheet.take();
  update_approvals(state, sheet, Json::array({a, b}));
  EXPECT_EQ(current_identity(state), std::nullopt);
  EXPECT_EQ(sheet.take(), Calls{}) << "already hidden by the decision";
}

// A pkcheck that never answers holds nothing: a deny goes through at once and ends the check, and so
// does the request leaving the node's list; the allow that waited then answers that the request is gone.
TEST(ApprovalDecide, HungPolkitEndsWithItsRequest) {
  test::TempDir dir;
  test::ScriptedNode node(dir / "node.sock");
  node.answer("approvals.resolve", test::ok_line("{}"));
  // exec keeps the script's process id, so the pid file names the process polkit_check waits for.
  test::FakePkcheck pkcheck("echo $$ >> '" + (dir / "pids").string() + "'; exec /bin/sleep 600");
  AppState state;
  state.node_home = {dir.path(), {}};
  RecordingSheet sheet;
  const Json b = {{"id", 2}, {"ts", 1}};
  // Polls the pid file every 20 ms for up to 30 seconds until it holds n pids, then returns the
  // nth, or -1 if it never appears; each pkcheck run appends one, so the way at index i waits for
  // pid number i+1.
  auto check_pid = [&](size_t n) {
    std::vector<pid_t> pids;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         pids.size() < n && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      pids.clear();
      std::istringstream in(test::file_text(dir / "pids"));
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids.size() >= n ? pids[n - 1] : pid_t(-1);
  };

  // Each way lists its own request together with b; the first ends the request with a deny from
  // the sheet, the second with a list in which only b remains.
  struct Way {
    const char* name;
    int64_t id;  // the request the allow waits for
    std::function<void()> end;
    Calls sent;  // the "allow" of each resolve sent
  } ways[] = {
      {"denied from the sheet", 1, [&] { EXPECT_TRUE(decide_approval(state, sheet, 1, false, false)); }, {"false"}},
      {"no longer listed", 3, [&] { update_approvals(state, sheet, Json::array({b})); }, {}},
  };
  for (size_t i = 0; i < std::size(ways); ++i) {
    const auto& way = ways[i];
    update_approvals(state, sheet, Json::array({Json{{"id", way.id}, {"ts", 1}}, b}));
    ASSERT_EQ(current_identity(state), std::to_string(way.id) + "-1") << way.name;
    // The allow runs on another thread because it blocks while the hung pkcheck runs.
    auto allow = std::async(std::launch::async, [&] { return decide_approval(state, sheet, way.id, true, false); });
    // Waiting for the pid makes sure pkcheck has started before the request is ended.
    const pid_t pid = check_pid(i + 1);
    ASSERT_GT(pid, 0) << way.name;
    way.end();
    ASSERT_EQ(allow.wait_for(std::chrono::seconds(30)), std::future_status::ready) << way.name;
    // Either way, the allow reports the request as gone rather than waiting out the sleep.
    EXPECT_EQ(allow.get(), std::unexpected(std::string(kRequestGone))) << way.name;
    // Signal 0 only tests that the process exists; matching its comm against sleep guards against
    // the pid having been reused by another program.
    const bool still_runs =
        ::kill(pid, 0) == 0 && test::file_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    EXPECT_FALSE(still_runs) << way.name;
    Calls sent;
    // Only a deny reaches the node; the ended allow sends nothing.
    for (const Json& request : node.take_requests()) sent.push_back(request["allow"].dump());
    EXPECT_EQ(sent, way.sent) << way.name;
  }
}

// A platform key's path, which Linux never takes: the real node checks the signed allow.
TEST(ApprovalDecide, SignedAllowWithAnEnrolledKey) {
  test::TempDir dir;
  test::write_paired(dir.path());
  test::RunningNode node(dir.path());
  ASSERT_TRUE(node.wait_ready()) << node.log();
  auto key = std::make_shared<test::SoftwareKey>();
  AppState state;
  state.node_home = {dir.path(), {}};
  // The software key is enrolled with the node before the state holds it.
  ASSERT_TRUE(enroll_approver(state.node_home, key.get()));
  state.approval_key = key;
  state.status_cache.value.status = node.result("status");
  RecordingSheet sheet;
  // pkcheck exits 1 here, which would cancel any allow that went through polkit, so the allowed
  // case shows that the signed path skips it.
  test::FakePkcheck pkcheck("exit 1");

  struct Case {
    const char* summary;
    std::optional<ApprovalKeyError> refuse;
    std::expected<void, std::string> result;
    const char* activity;  // the node's record, if any
  } cases[] = {
      {"Cancelled at the prompt", ApprovalKeyError::cancelled(), std::unexpected(std::string("cancelled")), nullptr},
      {"Key broken", ApprovalKeyError::failed("gone"),
       std::unexpected(std::string("This computer cannot create an approval key: gone")), "Denied: Key broken"},
      {"Signed and allowed \xe2\x9c\x93", std::nullopt, {}, "Allowed: Signed and allowed \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    // Each case adds a fresh approval through the command line and takes the newest one from the
    // node's list.
    ASSERT_EQ(test::run_cli(dir.path(), {"approvals", "add", c.summary}).code, 0);
    const Json list = node.result("approvals.list");
    update_approvals(state, sheet, Json::array({list.back()}));
    // The key refuses with the case's error, or signs when none is set.
    key->refuse = c.refuse;
    EXPECT_EQ(decide_approval(state, sheet, list.back()["id"].get<int64_t>(), true, false), c.result) << c.summary;
    const Json activity = node.result("activity");
    // A cancelled prompt sends nothing, so the approval stays listed; a failed key ends in a deny
    // and a signed allow in an allow, each recorded in the node's activity.
    if (c.activity) EXPECT_EQ(activity.back()["summary"], c.activity) << c.summary;
    else EXPECT_EQ(node.result("approvals.list").size(), list.size()) << c.summary;
  }
  EXPECT_TRUE(pkcheck.calls().empty()) << "a signed allow needs no polkit";
}

}  // namespace
}  // namespace quvo
