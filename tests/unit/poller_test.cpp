// One poller tick against an in-process node: the snapshot it builds and when it announces a change.
#include "node/poller.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "support/scripted_node.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using test::ScriptedNode;
// Drives poll_once against an AppState whose node home is a temporary folder, with
// test::ScriptedNode giving canned answers per operation on node.sock. Each tick returns a
// Snapshot, the approvals JSON and whether anything visible changed. The same snapshot is stored
// in state.status_cache, and the next tick compares against it. A fresh tick asks for
// approvals.list and then status, while a plain tick only lists approvals and keeps the cached
// status. link.json and revoked.json in the home supply values the node's answers do not.
const auto ok = test::ok_line;

TEST(Poller, NoEventWhileNothingVisibleChanges) {
  test::TempDir dir;
  AppState state;
  state.node_home = {dir.path(), {}};
  // With no node socket and no supervisor, every tick, fresh or not, gives the empty Snapshot and
  // no change.
  for (bool fresh : {true, false, true}) {
    const auto out = poll_once(state, fresh);
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(out.snapshot, Snapshot{});
    EXPECT_EQ(out.approvals, Json::array());
  }
  // A detached supervisor in state Missing changes the helper field, so one tick reports a change.
  // The next tick does not, because the cache already holds it.
  state.supervisor = SupervisorHandle::detached(SupState::Missing);
  EXPECT_TRUE(poll_once(state, true).changed);
  EXPECT_FALSE(poll_once(state, false).changed);
  EXPECT_EQ(state.status_cache.copy().helper, SupState::Missing);
}

// A run of ticks against a node whose answers change between them.
TEST(Poller, BuildsSnapshotsTickByTick) {
  test::TempDir dir;
  dir.write("tokens.json", "{}");
  dir.write("link.json", R"({"state":"from-file"})");
  AppState state;
  state.node_home = {dir.path(), {}};
  state.supervisor = SupervisorHandle::detached(SupState::Running);
  // The scripted node listens on node.sock in the home, which is where poll_once reaches it.
  ScriptedNode node(dir / "node.sock");

  const std::string status1 = R"({"computer":{"stopped":false},"activity":1,"link":{"state":"linked","n":1}})";
  // changed compares only visible fields. A different approval with the same count (1 then 1) is
  // no change, while an approvals.list that is not an array counts as 0 approvals and is a change.
  struct Step {
    const char* name;
    std::function<void()> before;
    bool fresh;
    std::vector<std::string> ops;  // the calls made
    bool changed;
    std::string snapshot;  // expected JSON
    std::string approvals = "[]";
  } steps[] = {
      {"first fresh tick",
       [&] {
         // A fresh tick calls approvals.list first and then status, as ops records, so both
         // answers must be ready before it.
         node.answer("approvals.list", ok("[]"));
         node.answer("status", ok(status1));
       },
       true,
       {"approvals.list", "status"},
       true,
       R"({"helper":"running","paired":true,"reachable":true,"status":)" + status1 +
           R"(,"approvals":0,"tray":"connected","revoked":false,"link":{"state":"linked","n":1}})"},
      {"not fresh: status kept however old",
       [&] { node.answer("status", ok("{}")); },
       false,
       {"approvals.list"},
       false,
       R"({"helper":"running","paired":true,"reachable":true,"status":)" + status1 +
           R"(,"approvals":0,"tray":"connected","revoked":false,"link":{"state":"linked","n":1}})"},
      {"only invisible parts change",
       [&] {
         // activity and link.n change but neither counts as visible. The snapshot still takes the
         // new link from status, yet changed stays false.
         node.answer("status", ok(R"({"computer":{"stopped":false},"activity":2,"link":{"state":"linked","n":2}})"));
       },
       true,
       {"approvals.list", "status"},
       false,
       R"({"helper":"running","paired":true,"reachable":true,"status":{"computer":{"stopped":false},"activity":2,"link":{"state":"linked","n":2}},"approvals":0,"tray":"connected","revoked":false,"link":{"state":"linked","n":2}})"},
      {"screen viewing starts",
       [&] { node.answer("status", ok(R"({"screen_viewing":{"active":true},"link":{"state":"linked","n":2}})")); },
       true,
       {"approvals.list", "status"},
       true,
       R"({"helper":"running","paired":true,"reachable":true,"status":{"screen_viewing":{"active":true},"link":{"state":"linked","n":2}},"approvals":0,"tray":"connected","revoked":false,"link":{"state":"linked","n":2}})"},
      {"status fails: null, link from link.json",
       [&] { node.answer("status", R"({"ok":false})"); },
       true,
       {"approvals.list", "status"},
       true,
       R"({"helper":"running","paired":true,"reachable":true,"status":null,"approvals":0,"tray":"connected","revoked":false,"link":{"state":"from-file"}})"},
      {"an approval arrives",
       [&] { node.answer("approvals.list", ok(R"([{"id":1,"summary":"a"}])")); },
       false,
       {"approvals.list"},
       true,
       R"({"helper":"running","paired":true,"reachable":true,"status":null,"approvals":1,"tray":"needs_approval","revoked":false,"link":{"state":"from-file"}})",
       R"([{"id":1,"summary":"a"}])"},
      {"same count, other approval",
       [&] { node.answer("approvals.list", ok(R"([{"id":2,"summary":"b"}])")); },
       false,
       {"approvals.list"},
       false,
       R"({"helper":"running","paired":true,"reachable":true,"status":null,"approvals":1,"tray":"needs_approval","revoked":false,"link":{"state":"from-file"}})",
       R"([{"id":2,"summary":"b"}])"},
      {"a list that is no array",
       [&] { node.answer("approvals.list", ok(R"({"id":2})")); },
       false,
       {"approvals.list"},
       true,
       R"({"helper":"running","paired":true,"reachable":true,"status":null,"approvals":0,"tray":"connected","revoked":false,"link":{"state":"from-file"}})"},
      {"the node's own error still means reachable",
       [&] {
         // An error from the node still shows that it answered: reachable stays true and approvals
         // fall back to 0. revoked.json is not read on this plain tick of a reachable node.
         node.answer("approvals.list", R"({"ok":false,"error":"busy"})");
         dir.write("revoked.json", "{}");
       },
       false,
       {"approvals.list"},
       false,
       R"({"helper":"running","paired":true,"reachable":true,"status":null,"approvals":0,"tray":"connected","revoked":false,"link":{"state":"from-file"}})"},
  };
  // The steps share one state and one node, so each step expects the cache left by the one before
  // it.
  for (const auto& step : steps) {
    step.before();
    const auto out = poll_once(state, step.fresh);
    // ops must list exactly the calls made during this tick.
    EXPECT_EQ(node.take_ops(), step.ops) << step.name;
    EXPECT_EQ(out.changed, step.changed) << step.name;
    EXPECT_EQ(to_json(out.snapshot).dump(), step.snapshot) << step.name;
    // The cache must hold the very snapshot the tick returned.
    EXPECT_EQ(to_json(state.status_cache.copy()).dump(), step.snapshot) << step.name;
    EXPECT_EQ(out.approvals.dump(), step.approvals) << step.name;
  }
}

// The cache claims reachable with a status and a link, but there is no socket. A plain tick clears
// all three and reports the change but leaves revoked false; only the fresh tick reads
// revoked.json.
TEST(Poller, UnreachableNodeClearsStatusAndReadsRevokedOnFreshTicks) {
  test::TempDir dir;
  AppState state;
  state.node_home = {dir.path(), {}};
  Snapshot before;
  before.reachable = true, before.status = Json{{"a", 1}}, before.link = Json{{"state", "x"}};
  state.status_cache.swap(before);
  dir.write("revoked.json", "{}");
  auto out = poll_once(state, false);
  EXPECT_TRUE(out.changed);
  EXPECT_FALSE(out.snapshot.reachable);
  EXPECT_EQ(out.snapshot.status, nullptr);
  EXPECT_EQ(out.snapshot.link, nullptr);
  EXPECT_FALSE(out.snapshot.revoked);
  out = poll_once(state, true);
  EXPECT_TRUE(out.snapshot.revoked);
  EXPECT_TRUE(out.changed);
}

TEST(Poller, Cadence) {
  EXPECT_EQ(poll_period(true), 4u);
  EXPECT_EQ(poll_period(false), 20u);
  // The status request a fresh tick sends carries only fresh set to true.
  EXPECT_EQ(fresh_status_params().dump(), R"({"fresh":true})");
}

}  // namespace
}  // namespace quvo
