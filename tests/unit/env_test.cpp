// The five environments and the variables that pick one.
#include <gtest/gtest.h>

#include "backend/env.h"
#include "unit/env_support.h"

using quvo::Environment;

namespace {
using Opt = std::optional<std::string>;
// Marks a variable that is not set at all, which the cases treat differently from an empty string.
const Opt unset;
}  // namespace

// overridden records whether any of the four variables counted as set, even when its value is
// rejected and production results. "Nothing set" is the only case without an override.
TEST(Environments, PickedByTheProcessVariables) {
  struct Case {
    const char* what;
    Opt env, api, edge, local_host;
    bool overridden;
    Environment want;
  };
  const Environment production{"https://app.morlu.ai/app",
                               "https://morlu.ai/",
                               "https://api.morlu.ai/",
                               "https://edge.morlu.ai/",
                               {"app.morlu.ai", "morlu.ai", "www.morlu.ai", "api.morlu.ai", "edge.morlu.ai"},
                               "production"};
  const Environment staging{
      "https://app.staging.morlu.ai/app",
      "https://www.staging.morlu.ai/",
      "https://api.staging.morlu.ai/",
      "https://edge.staging.morlu.ai/",
      {"app.staging.morlu.ai", "www.staging.morlu.ai", "api.staging.morlu.ai", "edge.staging.morlu.ai"},
      "staging"};
  // Builds the expected local environment: all URLs on one host, with app and site on port 18300,
  // api on 18080 and edge on 18081. allowed_hosts keeps the host as given, so "::1" is bracketed
  // in URLs but bare there, and "LocalHost" gives URLs on "localhost" while allowed_hosts keeps
  // "LocalHost".
  const auto local = [](const std::string& url_host, const std::string& allowed) {
    return Environment{"http://" + url_host + ":18300/app",
                       "http://" + url_host + ":18300/",
                       "http://" + url_host + ":18080/",
                       "http://" + url_host + ":18081/",
                       {allowed},
                       "local"};
  };
  const Case cases[] = {
      {"nothing set", unset, unset, unset, unset, false, production},
      {"empty MORLU_ENV", "", unset, unset, unset, true, production},
      {"Staging", "Staging", unset, unset, unset, true, staging},
      {"leading blank", " staging", unset, unset, unset, true, production},
      {"stage", "stage", unset, unset, unset, true, production},
      {"LOCAL without host", "LOCAL", unset, unset, unset, true, local("localhost", "localhost")},
      {"local host trimmed", "local", unset, unset, " 127.0.0.1\t", true, local("127.0.0.1", "127.0.0.1")},
      {"local 127.0.0.2", "local", unset, unset, "127.0.0.2", true, local("localhost", "localhost")},
      {"local private", "local", unset, unset, "10.0.0.2", true, local("localhost", "localhost")},
      {"local empty", "local", unset, unset, "", true, local("localhost", "localhost")},
      {"local dev.localhost", "local", unset, unset, "dev.localhost", true, local("dev.localhost", "dev.localhost")},
      {"local LocalHost", "local", unset, unset, "LocalHost", true, local("localhost", "LocalHost")},
      {"local ::1", "local", unset, unset, "::1", true, local("[::1]", "::1")},
      {"local name with a path", "local", unset, unset, "a.localhost/x", true, local("localhost", "localhost")},
      {"local name with user", "local", unset, unset, "b@c.localhost", true, local("localhost", "localhost")},
      {"local name with a blank", "local", unset, unset, "a b.localhost", true, local("localhost", "localhost")},
      {"custom pair",
       unset,
       "http://127.0.0.1:8000",
       "http://localhost:8001",
       unset,
       true,
       {"http://127.0.0.1:8000/",
        "http://127.0.0.1:8000/",
        "http://127.0.0.1:8000/",
        "http://localhost:8001/",
        {"127.0.0.1"},
        "custom"}},
      {"custom on [::1] with a path",
       "staging",
       "https://[::1]:9/v1?x=1",
       "http://A.localhost",
       unset,
       true,
       {"https://[::1]:9/v1?x=1",
        "https://[::1]:9/v1?x=1",
        "https://[::1]:9/v1?x=1",
        "http://a.localhost/",
        {"[::1]"},
        "custom"}},
      {"custom on a private address", unset, "http://192.168.1.2:8000", "http://localhost:8001", unset, true,
       production},
      {"custom edge on ws", "staging", "http://127.0.0.1:8000", "ws://localhost:8001", unset, true, staging},
      {"custom 127.0.0.2", unset, "http://127.0.0.2:8000", "http://localhost:8001", unset, true, production},
      {"only the edge", unset, unset, "http://localhost:8001", unset, true, production},
  };
  // A custom API and edge pair overrides MORLU_ENV only when both are loopback http or https URLs;
  // the edge alone, a private API host or a ws edge leaves the named or default environment. In a
  // custom result, app, site and api all take the API URL as written, only its host is allowed,
  // and the edge is lowercased with a trailing slash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.clear_backend();
    env.set("MORLU_ENV", c.env);
    env.set("MORLU_API_URL", c.api);
    env.set("MORLU_EDGE_URL", c.edge);
    env.set("QUVO_LOCAL_HOST", c.local_host);
    const Environment got = quvo::environment_from_process();
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.app_url, c.want.app_url);
    EXPECT_EQ(got.site_url, c.want.site_url);
    EXPECT_EQ(got.api_url, c.want.api_url);
    EXPECT_EQ(got.edge_url, c.want.edge_url);
    EXPECT_EQ(got.allowed_hosts, c.want.allowed_hosts);
    EXPECT_EQ(quvo::env_overridden(), c.overridden);
  }
}

// A value that is not valid UTF-8 is treated as unset when choosing, so production is picked, yet
// the variable still counts as an override.
TEST(Environments, NonUtf8ValuesCountAsAbsentButStillOverride) {
  ScopedEnv env;
  env.clear_backend();
  env.set("MORLU_ENV", std::string("staging\xff"));
  EXPECT_EQ(quvo::environment_from_process().name, "production");
  EXPECT_TRUE(quvo::env_overridden());
}

TEST(Environments, LoopbackHostText) {
  for (const char* yes : {"127.0.0.1", "localhost", "LOCALHOST", "::1", "[::1]", "a.localhost", "x.y.LocalHost"})
    EXPECT_TRUE(quvo::is_loopback_host(yes)) << yes;
  for (const char* no : {"127.0.0.2", "0:0:0:0:0:0:0:1", "10.0.0.2", "localhost.", "xlocalhost", ".localhos", ""})
    EXPECT_FALSE(quvo::is_loopback_host(no)) << no;
}

// The app URL is the site URL with one "app" segment appended, adding a slash only when the path
// lacks a trailing one; "team//" keeps its doubled slash and just gains "app". Self-hosted
// environments carry no allowed hosts.
TEST(Environments, SelfHostedWebAppIsOneSegmentBelowTheSite) {
  using quvo::platform::Url;
  const auto api = *Url::parse("https://chat.example.org/api");
  const auto edge = *Url::parse("https://chat.example.org/edge");
  for (const auto& [web, app] : std::vector<std::pair<std::string, std::string>>{
           {"https://chat.example.org", "https://chat.example.org/app"},
           {"https://chat.example.org/team/", "https://chat.example.org/team/app"},
           {"https://chat.example.org/team", "https://chat.example.org/team/app"},
           {"https://chat.example.org/team//", "https://chat.example.org/team//app"}}) {
    const auto env = quvo::self_hosted_environment(api, edge, *Url::parse(web));
    EXPECT_EQ(env.app_url, app) << web;
    EXPECT_EQ(env.site_url, Url::parse(web)->href());
    EXPECT_EQ(env.name, "self-hosted");
    EXPECT_TRUE(env.allowed_hosts.empty());
  }
}
