// The permission authority as the build resolves it from config/capabilities, with the run-time
// capability of a chosen server.
#include <gtest/gtest.h>

#include <set>

#include "context/generated.h"
#include "core/command_names.h"
#include "platform/bridge/acl.h"

namespace quvo::platform {
namespace {

// Builds the authority from the ACL table the build generated; a failed parse is reported with its
// error text.
std::unique_ptr<Authority> authority() {
  auto a = Authority::from_json(Json::parse(generated::acl_table_json()));
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return std::move(*a);
}

std::string decide(const Authority& a, std::string_view key, std::string_view label) {
  auto r = a.check(key, label, true);
  return r ? "allowed" : r.error();
}

// Every command name against every kind of label: main and each win- label get all commands but
// the four quickask and approval ones, those two windows get exactly their own three, and labels
// that only resemble a granted one get nothing.
TEST(Permissions, EachWindowGetsExactlyItsGrants) {
  auto a = authority();
  const std::set<std::string_view> not_main = {"approval_current", "approval_decide", "quickask_hide",
                                               "quickask_submit"};
  const std::set<std::string_view> quickask = {"app_info", "quickask_hide", "quickask_submit"};
  const std::set<std::string_view> approval = {"app_info", "approval_current", "approval_decide"};
  for (auto name : kCommandNames) {
    const std::string refused = "Command " + std::string(name) + " not allowed by ACL";
    // win-1, win-42 and win-anything all fall under the win- grant, so any suffix after the hyphen
    // counts.
    for (const char* label : {"main", "win-1", "win-42", "win-anything"})
      EXPECT_EQ(decide(*a, name, label), not_main.count(name) ? refused : "allowed") << name << " " << label;
    EXPECT_EQ(decide(*a, name, "quickask"), quickask.count(name) ? "allowed" : refused) << name;
    EXPECT_EQ(decide(*a, name, "approval"), approval.count(name) ? "allowed" : refused) << name;
    // Near misses are refused: another case, win without its hyphen, an extra suffix, the empty
    // label, and quickask-1, which shows only the bare quickask label is granted.
    for (const char* label : {"other", "Main", "win", "main2", "", "quickask-1"})
      EXPECT_EQ(decide(*a, name, label), refused) << name << " " << label;
  }
}

// Framework commands, keyed plugin:NAME|COMMAND: event commands reach all four known windows, http
// fetching only main and win- windows, dragging only main, and keys no capability lists,
// misspelled or differently cased app_info included, are refused.
TEST(Permissions, FrameworkCommandsByWindow) {
  auto a = authority();
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|emit_to", "win-3", true},
      {"plugin:event|unlisten", "quickask", true},
      {"plugin:event|emit", "approval", true},
      {"plugin:event|listen", "stray", false},
      {"plugin:http|fetch", "main", true},
      {"plugin:http|fetch_read_body", "win-2", true},
      {"plugin:http|fetch", "quickask", false},
      {"plugin:http|fetch_send", "approval", false},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|start_dragging", "quickask", false},
      {"plugin:window|toggle_maximize", "main", false},
      {"plugin:clipboard-manager|write_text", "main", false},
      {"plugin:opener|open_url", "main", false},
      {"app_infoo", "main", false},
      {"App_Info", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide(*a, c.key, c.label),
              c.allowed ? "allowed" : "Command " + std::string(c.key) + " not allowed by ACL")
        << c.key << " " << c.label;
  EXPECT_EQ(decide(*a, "app_info", "main"), "allowed");
  // The same grant that main holds is withheld when the asking page is not local.
  EXPECT_FALSE(a->check("app_info", "main", /*local=*/false)) << "a remote page gets no grant";
}

// A fetch passes only when the label holds the fetch grant and a scope returned with it admits the
// URL; a refused check short-circuits to false.
bool fetch_allowed(const Authority& a, std::string_view label, std::string_view url) {
  auto scopes = a.check("plugin:http|fetch", label, true);
  return scopes && Authority::url_allowed(*scopes, url);
}

TEST(Permissions, FetchScopesAndTheChosenServerCapability) {
  auto a = authority();
  struct Case {
    const char* url;
    bool before;  // allowed with the files' scope alone
    bool after;   // allowed once the chosen server's capability is added
  } cases[] = {
      {"https://api.morlu.ai/v1/x?y=1#z", true, true},
      {"https://a.b.morlu.ai/", true, true},
      {"https://API.Morlu.AI/", true, true},
      {"https://api.morlu.ai:443/", true, true},
      {"https://api.morlu.ai:8443/", false, false},
      {"https://morlu.ai/", false, false},
      {"https://evilmorlu.ai/", false, false},
      {"https://morlu.ai.evil.com/", false, false},
      {"http://api.morlu.ai/", false, false},
      {"http://127.0.0.1:5190/x", true, true},
      {"http://127.0.0.1/", true, true},
      {"http://localhost:1/", true, true},
      {"https://127.0.0.1/", false, false},
      {"https://localhost:3000/", false, false},
      {"http://127.0.0.2/", false, false},
      {"http://[::1]:80/", false, false},
      {"https://my.server:8443/api/v1", false, true},
      {"https://my.server:8443", false, true},
      {"https://my.server/api", false, false},
      {"https://edge.other.example/ws", false, true},
      {"https://sub.edge.other.example/", false, false},
      {"https://anything.example/", false, false},
      {"https://(.+)/", false, false},
      {"not a url", false, false},
      {"ftp://api.morlu.ai/", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_allowed(*a, "main", c.url), c.before) << c.url;

  // The origins come from a discovery document: one that looks like a pattern is only ever itself.
  a->add_capability({"chosen-server",
                     {"main", "win-*"},
                     {"plugin:http|fetch", "plugin:http|fetch_send"},
                     {"https://edge.other.example", "https://my.server:8443", "https://(.+)", "https://*.example"}});
  // After the capability its exact origins admit any path, port included, so my.server without
  // 8443 stays refused, and the pattern-looking origins widen nothing, leaving sub.edge and
  // anything.example refused.
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_allowed(*a, "main", c.url), c.after) << c.url;
    EXPECT_EQ(fetch_allowed(*a, "win-5", c.url), c.after) << c.url;
  }
  // quickask is not among the capability's windows, so it gains no fetch scope.
  EXPECT_FALSE(fetch_allowed(*a, "quickask", "https://my.server:8443/")) << "the capability names its windows";
  EXPECT_EQ(url_not_allowed_text("https://x/"), "url not allowed on the configured scope: https://x/");
}

// A star matches any run of characters, the empty run included, and the pattern must cover the
// whole text with case counted: a*b*c fails on aXXbY because the final c is missing.
TEST(Permissions, GlobPatternsMatchWholeLabelsWithCaseCounted) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"win-*", "win-", true},   {"win-*", "win-12", true}, {"win-*", "Win-1", false},
               {"main", "main", true},    {"main", "mains", false},  {"*", "", true},
               {"a*b*c", "aXXbYc", true}, {"a*b*c", "aXXbY", false}};
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace quvo::platform
