// The status snapshot: its JSON form, the tray state and the two readers of the node's status.
#include "node/snapshot.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quvo {
namespace {

// The whole dump is compared as text, so the order of the keys and the null values of status and
// link are part of what is checked.
TEST(Snapshot, InitialJson) {
  EXPECT_EQ(to_json(Snapshot{}).dump(),
            R"({"helper":"unpaired","paired":false,"reachable":false,"status":null,"approvals":0,)"
            R"("tray":"not_connected","revoked":false,"link":null})");
}

TEST(Snapshot, TrayState) {
  const Json stopped = Json::parse(R"({"computer":{"stopped":true}})");
  const Json running = Json::parse(R"({"computer":{"stopped":false}})");
  // The node's link to the service, as link.json or the status answer has it.
  const auto link = [](const char* text) { return Json::parse(text); };
  // link defaults to null, so rows that give no link test the status, reachability and pairing
  // alone.
  struct Case {
    uint64_t approvals;
    Json status;
    bool reachable, paired;
    Tray expected;
    Json link = nullptr;
  } cases[] = {
      {2, stopped, true, true, Tray::NeedsApproval},
      {0, stopped, true, true, Tray::Paused},
      {0, stopped, false, false, Tray::Paused},
      {0, Json::parse(R"({"computer":{"stopped":"true"}})"), true, true, Tray::Connected},
      {0, running, true, true, Tray::Connected},
      {0, running, true, false, Tray::NotConnected},
      {0, nullptr, false, true, Tray::NotConnected},
      {0, running, true, true, Tray::Connected, link(R"({"state":"connected"})")},
      {0, running, true, true, Tray::Connected, link(R"({"state":"connecting","last_error":null})")},
      {0, running, true, true, Tray::NotConnected,
       link(R"({"state":"backoff","next_retry_s":4,"last_error":"Connection refused"})")},
      {0, running, true, true, Tray::NotConnected, link(R"({"state":"connecting","last_error":"Connection refused"})")},
      {0, running, true, true, Tray::NotConnected, link(R"({"state":"stopped"})")},
      {0, running, true, true, Tray::NotConnected, link(R"({"state":"revoked"})")},
      {0, stopped, true, true, Tray::Paused, link(R"({"state":"backoff"})")},
      {1, running, true, true, Tray::NeedsApproval, link(R"({"state":"backoff"})")},
  };
  // Read in order, the rows show the precedence: any pending approval gives NeedsApproval, then a
  // boolean stopped flag gives Paused even when unreachable, unpaired or in backoff, then a link
  // in backoff, stopped, revoked or with a last_error gives NotConnected, and a string "true" is
  // not taken as stopped.
  for (const auto& c : cases) {
    Snapshot s;
    s.approvals = c.approvals, s.status = c.status, s.reachable = c.reachable, s.paired = c.paired, s.link = c.link;
    // Both sides go through tray_name, so a mismatch prints the two names.
    EXPECT_EQ(tray_name(tray_state(s)), tray_name(c.expected)) << c.status.dump() << " " << c.link.dump();
  }
}

// Only a boolean active of true gives a text; a viewer that is missing, blank or not a string
// falls back to "Quvo", and a viewer name is trimmed of surrounding whitespace.
TEST(Snapshot, ViewingText) {
  const std::string fifty(50, 'v');
  struct Case {
    const char* status;
    std::optional<std::string> expected;
  } cases[] = {
      {"null", std::nullopt},
      {R"({"screen_viewing":{"active":"true","viewer":"Ana"}})", std::nullopt},
      {R"({"screen_viewing":{"active":false,"viewer":"Ana"}})", std::nullopt},
      {R"({"screen_viewing":{"active":true}})", "Being viewed from Quvo"},
      {R"({"screen_viewing":{"active":true,"viewer":"   "}})", "Being viewed from Quvo"},
      {R"({"screen_viewing":{"active":true,"viewer":7}})", "Being viewed from Quvo"},
      {R"({"screen_viewing":{"active":true,"viewer":" Ana\n"}})", "Being viewed from Ana"},
      {R"({"screen_viewing":{"active":true,"viewer":"ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüß"}})",
       "Being viewed from ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäö"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewing_text(Json::parse(c.status)), c.expected) << c.status;
  // Fifty plain letters are cut the same way, to the first 40.
  EXPECT_EQ(viewing_text(Json{{"screen_viewing", {{"active", true}, {"viewer", fifty}}}}),
            "Being viewed from " + fifty.substr(0, 40));
}

// With no status at all there is no link; an object under status.link is used as it stands; a link
// that is not an object, or a null status, falls back to link.json in the node home.
TEST(Snapshot, NodeLink) {
  test::TempDir dir;
  dir.write("link.json", R"({"state":"file"})");
  const NodeHome home{dir.path(), {}};
  EXPECT_EQ(node_link(std::nullopt, home), std::nullopt);
  EXPECT_EQ(node_link(Json::parse(R"({"link":{"state":"live"}})"), home), Json::parse(R"({"state":"live"})"));
  EXPECT_EQ(node_link(Json::parse(R"({"link":[1]})"), home), Json::parse(R"({"state":"file"})"));
  EXPECT_EQ(node_link(Json(nullptr), home), Json::parse(R"({"state":"file"})"));
}

}  // namespace
}  // namespace quvo
