/*
 * Builds a fixed table of permission manifests, then walks each window capability in identifier
 * order and turns every permission it names into grants. A reference resolves to one manifest, and
 * then to either a named set or a single permission. Each of that permission's allow and deny
 * command keys gets one grant in the allowed or denied map. A scoped reference also appends its
 * URL patterns to the shared scopes array, and its grants point into that array by index. Any
 * unresolved name or unreadable pattern throws, so the build either yields the whole table or
 * nothing.
 */
#include "acl_resolver.h"

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_names.h"

namespace quvo::tools {
namespace {

using nlohmann::ordered_json;

struct Permission {
  std::vector<std::string> allow, deny;  // command keys
};

struct Manifest {
  std::string key_prefix;  // "" for the application's own commands, else "plugin:<group>|"
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;  // identifier -> permission identifiers
};

// Only permission identifiers are dashed; the command keys keep their underscores, so "emit_to"
// yields "allow-emit-to" granting "plugin:event|emit_to".
std::string dashed(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// "allow-x"/"deny-x" for each command of a group, and a default set of the listed allows.
Manifest framework_manifest(const std::string& group, const std::vector<std::string>& commands,
                            const std::vector<std::string>& defaults) {
  Manifest m;
  m.key_prefix = "plugin:" + group + "|";
  for (const auto& c : commands) {
    m.permissions["allow-" + dashed(c)] = {{m.key_prefix + c}, {}};
    m.permissions["deny-" + dashed(c)] = {{}, {m.key_prefix + c}};
  }
  // With no defaults no "default" set exists, so "core:window:default" fails below as an unknown
  // permission.
  if (!defaults.empty()) {
    auto& set = m.sets["default"];
    for (const auto& c : defaults) set.push_back("allow-" + dashed(c));
  }
  return m;
}

std::map<std::string, Manifest> manifests() {
  std::map<std::string, Manifest> all;
  Manifest app;
  for (auto name : kCommandNames) {
    std::string n(name);
    app.permissions["allow-" + dashed(n)] = {{n}, {}};
    app.permissions["deny-" + dashed(n)] = {{}, {n}};
  }
  // Its key_prefix stays empty, so these permissions grant bare command names; identifiers without
  // a colon resolve here.
  all["__app-acl__"] = std::move(app);
  all["core:event"] =
      framework_manifest("event", {"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten", "emit", "emit_to"});
  const std::vector<std::string> fetch = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                          "fetch_cancel_body"};
  all["http"] = framework_manifest("http", fetch, fetch);
  all["core:window"] = framework_manifest("window", {"start_dragging"}, {});
  return all;
}

// The fetch patterns the run-time check reads: http or https, a host or "*." and a domain, an
// optional port or "*", and no path narrower than the whole origin.
void check_pattern(const std::string& url, const std::string& where) {
  static const std::regex form(R"(^https?://(\*\.)?[a-z0-9-]+(\.[a-z0-9-]+)*(:([0-9]{1,5}|\*))?(/|/\*)?$)");
  if (!std::regex_match(url, form))
    throw std::runtime_error(where + ": the fetch pattern \"" + url + "\" is not one the permission check reads");
}

}  // namespace

ordered_json resolve_grants(const ordered_json& capabilities) {
  const auto all = manifests();
  // Capabilities are resolved in the order of their identifiers.
  std::vector<const ordered_json*> ordered;
  for (const auto& c : capabilities) ordered.push_back(&c);
  // Sorting pointers leaves the input untouched and makes the output independent of the listing
  // order in the configuration; a capability without "identifier" throws here.
  std::sort(ordered.begin(), ordered.end(), [](const ordered_json* a, const ordered_json* b) {
    return a->at("identifier").get<std::string>() < b->at("identifier").get<std::string>();
  });

  ordered_json allowed = ordered_json::object(), denied = ordered_json::object(), scopes = ordered_json::array();
  for (const ordered_json* cap : ordered) {
    const std::string id = cap->at("identifier").get<std::string>();
    if (cap->contains("remote")) throw std::runtime_error("capability " + id + ": remote pages get no grants");
    // "windows" is required while "local" defaults to true; both are copied into every grant this
    // capability produces.
    const bool local = cap->value("local", true);
    ordered_json windows = cap->at("windows");
    for (const auto& ref : cap->at("permissions")) {
      std::string name;
      const ordered_json* scope_allow = nullptr;
      const ordered_json* scope_deny = nullptr;
      if (ref.is_string()) {
        name = ref.get<std::string>();
      } else {
        name = ref.at("identifier").get<std::string>();
        if (ref.contains("allow")) scope_allow = &ref.at("allow");
        if (ref.contains("deny")) scope_deny = &ref.at("deny");
      }
      // "manifest:identifier", the manifest name itself possibly holding one colon ("core:event").
      std::string manifest = "__app-acl__", ident = name;
      // Splitting at the last colon turns "core:event:default" into manifest "core:event" and
      // identifier "default"; a name with no colon stays in "__app-acl__".
      if (auto colon = name.rfind(':'); colon != std::string::npos) {
        manifest = name.substr(0, colon);
        ident = name.substr(colon + 1);
      }
      auto m = all.find(manifest);
      if (m == all.end()) throw std::runtime_error("capability " + id + ": unknown manifest in " + name);
      std::vector<std::string> perms;
      // A set name is tried before a permission name, so a set shadows a permission with the same
      // identifier.
      if (auto set = m->second.sets.find(ident); set != m->second.sets.end()) perms = set->second;
      else if (m->second.permissions.count(ident)) perms.push_back(ident);
      else throw std::runtime_error("capability " + id + ": unknown permission " + name);

      for (const auto& p : perms) {
        const Permission& perm = m->second.permissions.at(p);
        // Each call appends a fresh copy of the reference's scope and stores its index, so a set
        // of four permissions adds four identical scope entries; every allow and deny entry must
        // be an object with a "url" string.
        auto grant = [&] {
          ordered_json g = {{"windows", windows}, {"webviews", ordered_json::array()}, {"local", local}};
          if (scope_allow || scope_deny) {
            ordered_json s = {{"allow", scope_allow ? *scope_allow : ordered_json::array()},
                              {"deny", scope_deny ? *scope_deny : ordered_json::array()}};
            for (const auto* list : {&s["allow"], &s["deny"]})
              for (const auto& entry : *list) check_pattern(entry.at("url").get<std::string>(), "capability " + id);
            scopes.push_back(std::move(s));
            g["scope"] = scopes.size() - 1;
          }
          return g;
        };
        for (const auto& key : perm.allow) allowed[key].push_back(grant());
        for (const auto& key : perm.deny) denied[key].push_back(grant());
      }
    }
  }
  // "allowed" and "denied" map each command key to its grants, in capability order and then
  // reference order.
  return {{"allowed", allowed}, {"denied", denied}, {"scopes", scopes}, {"app_manifest", true}};
}

}  // namespace quvo::tools
