// The address rules, the ServerChoice record, server.json and the start-up decision.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "backend/server.h"
#include "platform/base/atomic_write.h"
#include "support/temp_dir.h"
#include "unit/env_support.h"

namespace fs = std::filesystem;
using quvo::Json;
using quvo::ServerChoice;

namespace {

using quvo::test::file_text;

// Application id that data_dir appends to the data home; DataHome::folder() builds the same path
// so tests can find the file the code reads and writes.
constexpr const char* kId = "dev.morlu.desktop";

// Gives each test its own data home under a temporary root, with the backend variables cleared so
// that only server.json, or what a test sets, decides the outcome.
struct DataHome {
  quvo::test::TempDir root{"server-test-"};
  ScopedEnv env;
  DataHome() {
    fs::create_directories(root / "xdg");
    env.clear_backend();
    // An absolute XDG_DATA_HOME is taken as given, so this points data_dir at the temporary tree;
    // a relative value would fall back to HOME, as DataDirFromTheVariables shows.
    env.set("XDG_DATA_HOME", (root / "xdg").string());
  }
  fs::path folder() const { return root / "xdg" / kId; }
  // Writes the bytes exactly as given, in binary mode and with no validation, so tests can plant
  // malformed or refused files for load_environment to reject.
  void save(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / "server.json", std::ios::binary) << text;
  }
};

// Fields in order are origin, apiUrl, edgeUrl and webUrl. All four share one origin, so
// server_origins yields a single entry and widen_csp adds only that origin and its wss form.
const ServerChoice kChat{"https://chat.example.org", "https://chat.example.org/api", "https://chat.example.org/edge",
                         "https://chat.example.org/"};

}  // namespace

TEST(ServerAddress, ParseServerUrlAcceptsAndRefuses) {
  for (const char* yes : {"https://chat.example.org", "https://chat.example.org/", "https://chat.example.org/team///",
                          "http://192.168.1.20:8080", "http://[fd00::5]", "http://127.0.0.2:3000",
                          "http://localhost:8080", "http://dev.localhost", "http://[fe80::1]", "http://172.31.0.1",
                          "https://notmorlu.ai", "https://morlu.ai.example.com"})
    EXPECT_TRUE(quvo::parse_server_url(yes)) << yes;
  // The prefix is 25 characters (8 for the scheme, 16 for the host, 1 for the slash), so adding
  // 276 letters gives exactly 301. Every other character is allowed path text, so only the length
  // can refuse it.
  const std::string long_url = "https://chat.example.org/" + std::string(301 - 25, 'a');
  ASSERT_EQ(long_url.size(), 301u);
  // Refused: uppercase hosts, an explicit default port, dot segments, queries, fragments, user
  // info, percent escapes, listed punctuation, non-ASCII hosts, http to .local or public
  // addresses, other schemes, the blocked domain and its subdomains even with a trailing dot, and
  // malformed text.
  for (const std::string& no : std::vector<std::string>{"https://Chat.example.org",
                                                        "https://chat.example.org:443",
                                                        "https://chat.example.org/a/../b",
                                                        "https://chat.example.org/?q",
                                                        "https://chat.example.org/#f",
                                                        "https://u@chat.example.org",
                                                        "https://chat.example.org/%41",
                                                        "https://chat.example.org/a b",
                                                        "https://chat.example.org/a;b",
                                                        "https://chat.example.org/a,b",
                                                        "https://chat.example.org/a*b",
                                                        "https://chat.example.org/a'b",
                                                        "https://chat.example.org/a\\b",
                                                        long_url,
                                                        "https://b\xc3\xbc"
                                                        "cher.de",
                                                        "http://printer.local",
                                                        "http://172.32.0.1",
                                                        "http://8.8.8.8",
                                                        "ftp://chat.example.org",
                                                        "ws://localhost:1",
                                                        "wss://chat.example.org",
                                                        "https://morlu.ai",
                                                        "https://app.morlu.ai",
                                                        "https://x.staging.morlu.ai",
                                                        "https://morlu.ai.",
                                                        "https://app.morlu.ai./",
                                                        "not a url",
                                                        "https:chat.example.org",
                                                        "mailto:a"})
    EXPECT_FALSE(quvo::parse_server_url(no)) << no;
}

// An origin has no path and no trailing slash, and omits the scheme's default port; http with :80
// is refused just as https with :443 is.
TEST(ServerAddress, OriginsMustBeExactlyAnOrigin) {
  for (const char* yes : {"https://chat.example.org", "http://localhost:8080", "http://[::1]:3000"})
    EXPECT_TRUE(quvo::validate_server_origin(yes)) << yes;
  for (const char* no : {"https://chat.example.org/", "https://chat.example.org/team", "http://localhost:80"})
    EXPECT_FALSE(quvo::validate_server_origin(no)) << no;
}

TEST(ServerAddress, ChoiceValidity) {
  // Builds a ServerChoice from four C strings in field order, so each case stays on one line.
  const auto with = [](const char* origin, const char* api, const char* edge, const char* web) {
    return ServerChoice{origin, api, edge, web};
  };
  struct Case {
    ServerChoice choice;
    bool valid;
  };
  // Each case shows a rule. An origin with a slash is refused. A public origin cannot point at a
  // private-network API. A LAN origin cannot point at loopback. A loopback origin may use LAN
  // hosts, and public hosts may differ from each other. The webUrl must parse.
  const Case cases[] = {
      {kChat, true},
      {with("https://chat.example.org/", kChat.apiUrl.c_str(), kChat.edgeUrl.c_str(), kChat.webUrl.c_str()), false},
      {with("https://chat.example.org", "http://10.0.0.5:8000", "https://e.example.org", "https://w.example.org"),
       false},
      {with("http://192.168.1.2:8080", "http://192.168.1.2:8000", "http://127.0.0.1:9000", "http://192.168.1.2"),
       false},
      {with("http://localhost:3000", "http://192.168.1.2:8000", "http://localhost:3001", "http://localhost:3000"),
       true},
      {with("http://192.168.1.2:8080", "http://10.1.1.1", "http://[fd00::1]", "http://192.168.1.2:8080"), true},
      {with("https://chat.example.org", "https://other.example.net/api", "https://e.example.org", "https://x.example"),
       true},
      {with("https://chat.example.org", "https://chat.example.org/api", "https://chat.example.org/edge", "nope"),
       false},
  };
  // On failure the whole choice is dumped as JSON, so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(quvo::server_choice_is_valid(c.choice), c.valid) << to_json(c.choice).dump();

  // Other spellings of this computer and of the local network are as local as the usual ones: a
  // public origin cannot carry them, a loopback origin can.
  for (const char* local : {"https://localhost.:8443", "https://app.localhost.", "https://0.0.0.0:8443",
                            "https://0.1.2.3", "https://[::]:8443", "https://[::ffff:7f00:1]", "https://[::7f00:5]",
                            "https://169.254.169.254", "https://100.64.0.1", "https://100.127.255.254",
                            "https://[::ffff:a00:1]", "https://[::ffff:a9fe:a9fe]", "https://[fe80::1]"}) {
    // Asserting that the URL parses first means the refusal below comes from the locality rule and
    // not from the parser.
    ASSERT_TRUE(quvo::parse_server_url(local)) << local;
    EXPECT_FALSE(
        quvo::server_choice_is_valid(with(kChat.origin.c_str(), local, kChat.edgeUrl.c_str(), kChat.webUrl.c_str())))
        << local;
    // With a loopback origin, the same address is accepted in the api, edge and web roles
    // together.
    EXPECT_TRUE(quvo::server_choice_is_valid(with("http://localhost:3000", local, local, local))) << local;
  }
  for (const char* public_host :
       {"https://100.128.0.1", "https://169.253.0.1", "https://[::ffff:808:808]", "https://[2001:db8::1]"})
    EXPECT_TRUE(quvo::server_choice_is_valid(
        with(kChat.origin.c_str(), public_host, kChat.edgeUrl.c_str(), kChat.webUrl.c_str())))
        << public_host;
}

TEST(ServerAddress, OriginsOfAChoice) {
  // The result is sorted and deduplicated: here four URLs on one origin collapse to one entry.
  EXPECT_EQ(quvo::server_origins(kChat), std::vector<std::string>{"https://chat.example.org"});
  ServerChoice two = kChat;
  two.edgeUrl = "https://edge.example.org:8443/ws";
  two.webUrl = "https://a.example.org";
  // Origins are taken from the web URL, from the origin and api URLs, and from the edge URL, and
  // are sorted alphabetically; the edge URL keeps its non-default port and loses its path.
  EXPECT_EQ(quvo::server_origins(two), (std::vector<std::string>{"https://a.example.org", "https://chat.example.org",
                                                                 "https://edge.example.org:8443"}));
  // One URL that fails parsing empties the whole list rather than being skipped.
  two.webUrl = "https://bad.example.org:443";
  EXPECT_TRUE(quvo::server_origins(two).empty());
}

TEST(ServerAddress, ServerIdKnownAnswer) {
  // printf 'https://chat.example.org\nhttps://chat.example.org/api\nhttps://chat.example.org/edge' | sha256sum
  EXPECT_EQ(quvo::server_id(kChat), "1c9eda1bf1e30582b56fb9ab2d5db5b8");
  // webUrl is not part of the id, so changing it keeps the same id.
  ServerChoice other_web = kChat;
  other_web.webUrl = "https://chat.example.org/team";
  EXPECT_EQ(quvo::server_id(other_web), quvo::server_id(kChat));
  // A pointer to member appends "x" to each hashed field in turn; each change must alter the id.
  for (std::string ServerChoice::*m : {&ServerChoice::origin, &ServerChoice::apiUrl, &ServerChoice::edgeUrl}) {
    ServerChoice changed = kChat;
    changed.*m += "x";
    EXPECT_NE(quvo::server_id(changed), quvo::server_id(kChat));
  }
}

// The web client judges typed addresses and discovery answers itself (tests/web); what it hands to
// the host must pass the host's rules, and its secret-key prefix is the host's server id.
TEST(ServerAddress, AgreesWithTheWebClientsCases) {
  // The fixture is shared with the web client's own tests, so both sides are checked against the
  // same cases.
  const Json cases = Json::parse(file_text(fs::path(QUVO_FIXTURES_DIR) / "server-cases.json"));
  auto choice = [](const Json& j) {
    return ServerChoice{j["origin"].get<std::string>(), j["apiUrl"].get<std::string>(), j["edgeUrl"].get<std::string>(),
                        j["webUrl"].get<std::string>()};
  };
  for (const auto& typed : cases["typed"]) {
    // A null second element marks input the web client itself rejects; only the origins it accepts
    // are checked here.
    if (!typed[1].is_null()) {
      EXPECT_TRUE(quvo::validate_server_origin(typed[1].get<std::string>())) << typed;
    }
  }
  int accepted = 0;
  for (const auto& c : cases["discovery"]) {
    // Discovery answers that produced no server are skipped, and the rest are counted.
    if (!c["result"].contains("server")) continue;
    ++accepted;
    EXPECT_TRUE(quvo::validate_server_origin(c["origin"].get<std::string>())) << c["origin"];
    EXPECT_TRUE(quvo::server_choice_is_valid(choice(c["result"]["server"]))) << c["result"]["server"];
  }
  // Fails if the fixture shrinks so far that the loop above proves little.
  EXPECT_GT(accepted, 3);
  for (const auto& refused : cases["hostRefuses"])
    EXPECT_FALSE(quvo::server_choice_is_valid(choice(refused))) << refused;
  for (const auto& c : cases["serverIds"]) EXPECT_EQ(quvo::server_id(choice(c["server"])), c["id"]) << c["server"];
}

TEST(ServerChoiceJson, StrictReading) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // The object form and a four-element array in field order both read. Errors are returned as
  // exact message text, including for missing, unknown, repeated, mistyped and wrongly counted
  // fields.
  const Case cases[] = {
      {R"({"origin":"o","apiUrl":"a","edgeUrl":"e","webUrl":"w"})", ""},
      {R"(["o","a","e","w"])", ""},
      {R"({"apiUrl":"a","edgeUrl":"e","webUrl":"w"})", "missing field `origin`"},
      {R"({"origin":"o","apiUrl":"a","edgeUrl":"e","webUrl":"w","x":1})",
       "unknown field `x`, expected one of `origin`, `apiUrl`, `edgeUrl`, `webUrl`"},
      {R"({"origin":"o","origin":"p","apiUrl":"a","edgeUrl":"e","webUrl":"w"})", "duplicate field `origin`"},
      {R"({"origin":5,"apiUrl":"a","edgeUrl":"e","webUrl":"w"})", "invalid type: integer `5`, expected a string"},
      {R"({"origin":null,"apiUrl":"a","edgeUrl":"e","webUrl":"w"})", "invalid type: null, expected a string"},
      {R"(["o","a","e"])", "invalid length 3, expected struct ServerChoice with 4 elements"},
      {R"(["o","a","e","w","x"])", "invalid length 5, expected fewer elements in array"},
      {R"("o")", "invalid type: string \"o\", expected struct ServerChoice"},
  };
  for (const Case& c : cases) {
    auto got = quvo::server_choice_from_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, (ServerChoice{"o", "a", "e", "w"}));
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
  // Any non-whitespace text after the JSON value makes reading fail.
  EXPECT_FALSE(quvo::server_choice_from_text(R"({"origin":"o","apiUrl":"a","edgeUrl":"e","webUrl":"w"} x)"));
}

TEST(ServerChoiceFile, WrittenByteExactWithModeOwnerOnly) {
  DataHome home;
  // Under umask 022 a plain create would give 0644, so finding 0600 shows the writer sets the mode
  // itself. The old mask is restored straight after.
  const ::mode_t old_mask = ::umask(022);
  ASSERT_TRUE(quvo::write_server_choice(home.folder(), kChat));
  ::umask(old_mask);
  const auto file = home.folder() / "server.json";
  // Output uses two-space indentation and fixed field order, with no trailing newline.
  EXPECT_EQ(file_text(file),
            "{\n"
            "  \"origin\": \"https://chat.example.org\",\n"
            "  \"apiUrl\": \"https://chat.example.org/api\",\n"
            "  \"edgeUrl\": \"https://chat.example.org/edge\",\n"
            "  \"webUrl\": \"https://chat.example.org/\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing nullopt deletes the file, and a second delete of the now absent file still reports
  // success.
  ASSERT_TRUE(quvo::write_server_choice(home.folder(), std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(quvo::write_server_choice(home.folder(), std::nullopt)) << "removing an absent file succeeds";
}

TEST(ServerChoiceFile, DataDirFromTheVariables) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;
  };
  // An absolute XDG_DATA_HOME wins. A relative or empty one falls back to HOME/.local/share. A
  // relative HOME, or no variables at all, gives no folder.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/dev.morlu.desktop"},
      {"relative/data", "/home/u", "/home/u/.local/share/dev.morlu.desktop"},
      {"", "/home/u", "/home/u/.local/share/dev.morlu.desktop"},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own ScopedEnv, and passing nullopt unsets a variable.
    ScopedEnv env;
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    const auto got = quvo::data_dir(kId);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
}

TEST(LoadEnvironment, VariablesThenServerJsonThenProduction) {
  // The valid text comes from the writer's own formatter, so the edited variants below can cut it
  // at known positions.
  const std::string valid = quvo::server_choice_file_text(kChat);
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> morlu_env;
    std::string want_env;
    bool choice;
  };
  // A MORLU_ENV that is set, even empty, takes precedence over the file. A valid file gives
  // "self-hosted". Any file that fails to read or is refused falls back to "production", with no
  // choice.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, "production", false},
      {"valid file", valid, std::nullopt, "self-hosted", true},
      {"valid file and a newline", valid + "\n", std::nullopt, "self-hosted", true},
      {"valid file but MORLU_ENV empty", valid, "", "production", false},
      {"valid file but MORLU_ENV staging", valid, "staging", "staging", false},
      {"an extra key", valid.substr(0, valid.size() - 2) + ",\n  \"x\": \"y\"\n}", std::nullopt, "production", false},
      {"a repeated key", "{\"origin\":\"https://a.example\"," + valid.substr(1), std::nullopt, "production", false},
      {"refused address",
       quvo::server_choice_file_text(
           {"https://morlu.ai", "https://morlu.ai/", "https://morlu.ai/", "https://morlu.ai/"}),
       std::nullopt, "production", false},
      {"not JSON", "{", std::nullopt, "production", false},
      {"text after the value", valid + " x", std::nullopt, "production", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataHome home;
    if (c.file) home.save(*c.file);
    home.env.set("MORLU_ENV", c.morlu_env);
    const auto [env, choice] = quvo::load_environment(kId);
    EXPECT_EQ(env.name, c.want_env);
    EXPECT_EQ(choice.has_value(), c.choice);
    if (c.choice) {
      EXPECT_EQ(*choice, kChat);
      // app_url is not webUrl copied verbatim; for this choice it is the origin plus /app.
      EXPECT_EQ(env.app_url, "https://chat.example.org/app");
      EXPECT_EQ(env.api_url, "https://chat.example.org/api");
    }
    // Loading never rewrites or deletes server.json, even when it rejects the contents.
    if (c.file) {
      EXPECT_EQ(file_text(home.folder() / "server.json"), *c.file) << "the file is left as it was";
    }
  }
}

TEST(LoadEnvironment, WithoutADataFolderRunsProduction) {
  ScopedEnv env;
  env.clear_backend();
  // With a relative XDG_DATA_HOME and no HOME, data_dir finds no folder, so there is no file to
  // read and production is used.
  env.set("XDG_DATA_HOME", "rel");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(quvo::load_environment(kId).first.name, "production");
}

TEST(ServerCsp, ServerSourcesComeFirst) {
  const std::string policy = "default-src 'self'; connect-src 'self' ipc: https://api.morlu.ai; img-src 'self' data:";
  EXPECT_EQ(quvo::widen_csp(kChat, policy),
            "default-src 'self'; connect-src https://chat.example.org wss://chat.example.org 'self' ipc: "
            "https://api.morlu.ai; img-src https://chat.example.org 'self' data:");
  ServerChoice two = kChat;
  two.apiUrl = "http://10.0.0.2:8000";
  two.origin = "http://10.0.0.1";
  two.edgeUrl = "http://10.0.0.1:81/";
  two.webUrl = "http://10.0.0.1";
  EXPECT_EQ(quvo::widen_csp(two, "connect-src 'self'; img-src data:"),
            "connect-src http://10.0.0.1 http://10.0.0.1:81 http://10.0.0.2:8000 ws://10.0.0.1:81 'self'; "
            "img-src http://10.0.0.1 http://10.0.0.1:81 http://10.0.0.2:8000 data:");
  ServerChoice bad_edge = kChat;
  bad_edge.edgeUrl = "ftp://x";
  // When a URL fails parsing, server_origins is empty, so no sources are added; the expected text
  // pins the spacing that results.
  EXPECT_EQ(quvo::widen_csp(bad_edge, "connect-src 'self'; img-src data:"), "connect-src   'self'; img-src  data:");
  // A policy without connect-src or img-src comes back unchanged; no directive is created.
  EXPECT_EQ(quvo::widen_csp(kChat, "default-src 'self'"), "default-src 'self'");
}
