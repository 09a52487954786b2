// The secret store against a real Secret Service: gnome-keyring-daemon on a private session bus,
// unlocked, locked, and absent. The store keeps a process-wide cache and libsecret a process-wide
// connection, so every run of the store happens in a child process of this program, as a new start
// of the host would.
#include "secrets/secrets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/base/json.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quvo::Json;

namespace {

using quvo::test::file_text;

// ---- child side: QUVO_SECRETS_SCRIPT holds a JSON list of operations; the child prints the list
// of their outcomes and ends. ----

Json outcome_json(const std::expected<std::optional<std::string>, std::string>& r) {
  if (!r) return Json{{"error", r.error()}};
  return *r ? Json(**r) : Json(nullptr);
}
Json outcome_json(const std::expected<void, std::string>& r) {
  if (!r) return Json{{"error", r.error()}};
  return "ok";
}

// Marks the child's result lines among the log records on its standard output.
constexpr const char* kResultMark = "@result ";

bool run_child_script() {
  const char* script = std::getenv("QUVO_SECRETS_SCRIPT");
  if (!script) return false;
  Json results = Json::array();
  for (const auto& op : Json::parse(script)) {
    const std::string name = op[0];
    if (name == "get") results.push_back(outcome_json(quvo::secret_get(op[1])));
    if (name == "set") results.push_back(outcome_json(quvo::secret_set(op[1], op[2])));
    if (name == "delete") results.push_back(outcome_json(quvo::secret_delete(op[1])));
    if (name == "pause") {  // reports the outcomes so far and waits for a line on stdin
      const std::string out = kResultMark + results.dump() + "\n";
      [[maybe_unused]] auto written = ::write(STDOUT_FILENO, out.data(), out.size());
      results = Json::array();
      char c = 0;
      while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
      }
    }
  }
  const std::string out = kResultMark + results.dump() + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, out.data(), out.size());
  ::_exit(0);
}

[[maybe_unused]] const bool kChildRan = run_child_script();

// ---- parent side ----

struct Run {
  int status = -1;
  std::string out;
};

// A child process with the extra environment (NAME=value texts), talking through pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool overridden = false;
      for (const auto& extra : env) overridden = overridden || extra.starts_with(name);
      if (!overridden) environment.push_back(entry);
    }
    std::vector<char*> envp, args;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], STDIN_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
  Child(const Child&) = delete;
  ~Child() { finish(); }

  void write(const std::string& text) { [[maybe_unused]] auto w = ::write(in_, text.data(), text.size()); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Reads everything left and waits for the end.
  Run finish() {
    Run result;
    close_input();
    if (out_ >= 0) {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(out_, buffer, sizeof buffer)) > 0) result.out.append(buffer, got);
      ::close(out_);
      out_ = -1;
    }
    if (pid_ > 0) ::waitpid(pid_, &result.status, 0);
    pid_ = -1;
    return result;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const std::string& input = "") {
  Child child(argv, env);
  child.write(input);
  return child.finish();
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe"); }

// The result line in a child's output.
Json result_in(const std::string& out) {
  const auto at = out.rfind(kResultMark);
  if (at == std::string::npos) return Json::value_t::discarded;
  const auto begin = at + std::string_view(kResultMark).size();
  return Json::parse(out.substr(begin, out.find('\n', begin) - begin), nullptr, false);
}

// The store in a fresh process: the outcomes of `ops`; `log` receives what else it printed.
Json store_run(const Json& ops, std::string* log = nullptr) {
  Run r = run({self_exe()}, {"QUVO_SECRETS_SCRIPT=" + ops.dump()});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  if (log) *log = r.out;
  return result_in(r.out);
}

// The store in a fresh process that stops at each "pause" until resumed.
class StoreChild {
 public:
  explicit StoreChild(const Json& ops) : child_({self_exe()}, {"QUVO_SECRETS_SCRIPT=" + ops.dump()}) {}
  Json until_pause() {
    for (std::string line = child_.read_line();; line = child_.read_line()) {
      if (line.starts_with(kResultMark) || line.empty()) return result_in(line);
    }
  }
  void resume() { child_.write("\n"); }
  Json finish() { return result_in(child_.finish().out); }

 private:
  Child child_;
};

// A private session bus that starts nothing by itself, so that only the services a test starts
// are on it; optionally with gnome-keyring-daemon holding an unlocked "login" collection.
class SecretServiceBus {
 public:
  explicit SecretServiceBus(bool with_keyring) {
    root_ = fs::path(std::getenv("QUVO_TEST_ROOT") ? std::getenv("QUVO_TEST_ROOT") : fs::temp_directory_path()) /
            ("bus-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
    std::ofstream(root_ / "bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
        << root_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    Run bus = run({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--fork", "--print-address=1",
                   "--print-pid=1"});
    std::istringstream lines(bus.out);
    std::getline(lines, address_);
    lines >> bus_pid_;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms(0700));
    fs::remove_all(fs::path(std::getenv("XDG_CONFIG_HOME")) / "quvo-ai");
    if (with_keyring) start_keyring();
  }

  ~SecretServiceBus() {
    if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // (Re)starts the daemon; it opens the "login" keyring on disk with the password.
  void start_keyring() {
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      wait_until([&] { return ::kill(keyring_pid_, 0) != 0; });
    }
    // Its own keyring folder and control socket, so that every bus starts with an empty keyring.
    Run daemon = run({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize", "--replace"},
                     {"XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_RUNTIME_DIR=" + (root_ / "runtime").string()},
                     "test-password");
    ASSERT_EQ(daemon.status, 0);
    // The daemon prints its environment, GNOME_KEYRING_PID among it.
    std::istringstream lines(daemon.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("GNOME_KEYRING_PID=")) keyring_pid_ = std::stoi(line.substr(18));
    }
    wait_until([&] {
      return gdbus({"org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Service", "Collections"})
                 .find("login") != std::string::npos;
    });
  }

  // Locks the "login" collection through the Secret Service, as the desktop does on idle.
  void lock_login() {
    gdbus({"org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"});
    ASSERT_NE(gdbus({"org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"},
                    "/org/freedesktop/secrets/collection/login")
                  .find("true"),
              std::string::npos);
  }

  // Unlocks "login" with its password through the daemon's own interface, as a desktop login does,
  // without a prompt.
  void unlock_login() {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(c) << error->message;
    GVariant* opened = g_dbus_connection_call_sync(
        c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    ASSERT_TRUE(opened) << error->message;
    const gchar* session = nullptr;
    g_variant_get_child(opened, 1, "&o", &session);
    const std::string password = "test-password";
    GVariant* unlocked = g_dbus_connection_call_sync(
        c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o(o@ay@ays))", "/org/freedesktop/secrets/collection/login", session,
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                      "text/plain"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_TRUE(unlocked) << (error ? error->message : "");
    if (unlocked) g_variant_unref(unlocked);
    g_variant_unref(opened);
    g_object_unref(c);
  }

  // The vault item's secret text as another program reads it; empty when there is none.
  std::string vault_text() {
    return run({"secret-tool", "lookup", "service", "dev.morlu.desktop", "account", "vault-v2"}).out;
  }

  // How many items answer to the vault's attributes, locked or not.
  int vault_items() {
    const std::string found = gdbus(
        {"org.freedesktop.Secret.Service.SearchItems", "{'service': 'dev.morlu.desktop', 'account': 'vault-v2'}"});
    int count = 0;
    for (std::size_t at = 0; (at = found.find("/collection/", at)) != std::string::npos; ++at) ++count;
    return count;
  }

 private:
  std::string gdbus(const std::vector<std::string>& call, const std::string& object = "/org/freedesktop/secrets") {
    std::vector<std::string> argv{"gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o", object, "-m"};
    argv.insert(argv.end(), call.begin(), call.end());
    return run(argv).out;
  }

  template <class F>
  static void wait_until(F done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  static inline int counter_ = 0;
  fs::path root_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

fs::path secrets_file() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "quvo-ai" / "secrets.json"; }

const std::string k200 = std::string(198, 'k') + "\xC3\xA9";  // 200 bytes, 199 characters

}  // namespace

// ---- without a bus: the key rule, the map's text, the time limit and the file's location ----

TEST(SecretKeys, LengthIsCountedInBytes) {
  const struct {
    std::string key;
    bool accepted;
  } cases[] = {
      {"a", true},
      {k200, true},
      {k200 + "x", false},
      {[] {
         std::string s;
         for (int i = 0; i < 67; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       false},  // 67 characters, 201 bytes
      {"", false},
      {std::string(67, '\0') + "\xF0\x9F\x94\x91", true},
  };
  for (const auto& c : cases) {
    auto checked = quvo::check_secret_key(c.key);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.key.size();
    if (!c.accepted) {
      EXPECT_EQ(checked.error(), "bad key");
    }
  }
}

TEST(SecretMapText, CompactInKeyByteOrderAndStrictOnRead) {
  quvo::SecretMap map{{"b", "2"}, {"a", "x y\n\"q\""}, {"\xC3\xA9", "\xF0\x9F\x98\x80"}, {"B", ""}};
  EXPECT_EQ(quvo::serialize_secret_map(map).value(),
            "{\"B\":\"\",\"a\":\"x y\\n\\\"q\\\"\",\"b\":\"2\",\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}");
  EXPECT_EQ(quvo::serialize_secret_map({}).value(), "{}");
  EXPECT_FALSE(quvo::serialize_secret_map({{"k", "\xFF"}}).has_value());

  const struct {
    const char* text;
    std::optional<quvo::SecretMap> map;
  } reads[] = {
      {"{\"a\":\"1\",\"b\":\"2\"}", quvo::SecretMap{{"a", "1"}, {"b", "2"}}},
      {" { } ", quvo::SecretMap{}},
      {"{\"a\":\"1\",\"n\":5}", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : reads) EXPECT_EQ(quvo::parse_secret_map(r.text), r.map) << r.text;
}

TEST(StoreTimeout, GivesUpOnASlowOrBrokenWorker) {
  using namespace std::chrono_literals;
  const auto slow = quvo::run_store_with_timeout<int>(
      [] {
        std::this_thread::sleep_for(2s);
        return std::expected<int, std::string>(1);
      },
      50ms);
  EXPECT_EQ(slow.error(), quvo::kStoreTimeoutText);

  const auto broken = quvo::run_store_with_timeout<int>(
      []() -> std::expected<int, std::string> { throw std::runtime_error("boom"); }, 5s);
  EXPECT_EQ(broken.error(), quvo::kStoreTimeoutText);

  const auto quick = quvo::run_store_with_timeout<int>([] { return std::expected<int, std::string>(7); }, 5s);
  EXPECT_EQ(quick.value(), 7);
}

TEST(SecretsFile, LocationFollowsTheXdgRules) {
  const std::string home = std::getenv("HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  const struct {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  } cases[] = {
      {config, home, config + "/quvo-ai/secrets.json"},
      {std::nullopt, home, home + "/.config/quvo-ai/secrets.json"},
      {"", home, home + "/.config/quvo-ai/secrets.json"},
      {"relative/config", home, home + "/.config/quvo-ai/secrets.json"},
      {std::nullopt, std::nullopt, std::nullopt},
      {config, std::nullopt, config + "/quvo-ai/secrets.json"},
  };
  for (const auto& c : cases) {
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
    auto path = quvo::secrets_file_path();
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.expected);
    if (path) {
      struct stat info {};
      ASSERT_EQ(::stat(path->parent_path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u) << *path;
    }
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_FALSE(fs::exists("relative"));

  // A folder left open to others by an earlier version is closed.
  fs::permissions(fs::path(config) / "quvo-ai", fs::perms(0755));
  ASSERT_TRUE(quvo::secrets_file_path());
  EXPECT_EQ(fs::status(fs::path(config) / "quvo-ai").permissions(), fs::perms(0700));
}

// ---- against gnome-keyring ----

TEST(SecretServiceUnlocked, StoresTheWholeMapInOneItem) {
  SecretServiceBus bus(true);
  Json unicode =
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x94\x91 \"quoted\"\n\ttab \\ " + std::string(1, '\0') + " end";
  Json ops = Json::array({
      {"get", "missing"},
      {"set", "b", "2"},
      {"set", "a", "1"},
      {"set", k200, unicode},
      {"get", k200},
      {"set", "", "x"},
      {"get", std::string(201, 'x')},
      {"delete", "a"},
      {"delete", "never-stored"},
      {"get", "a"},
  });
  EXPECT_EQ(
      store_run(ops),
      Json::array(
          {nullptr, "ok", "ok", "ok", unicode, {{"error", "bad key"}}, {{"error", "bad key"}}, "ok", "ok", nullptr}));
  // One line, no spaces, members in key order.
  EXPECT_EQ(bus.vault_text(), Json({{"b", "2"}, {k200, unicode}}).dump());
  EXPECT_EQ(bus.vault_items(), 1);

  // A new process reads the item once and sees everything; many keys go into the same item.
  Json many = Json::array();
  Json expected = Json::array();
  for (int i = 0; i < 120; ++i) {
    many.push_back({"set", "key-" + std::to_string(i), std::string(i, 'v')});
    expected.push_back("ok");
  }
  many.push_back({"get", k200});
  expected.push_back(unicode);
  many.push_back({"get", "key-119"});
  expected.push_back(std::string(119, 'v'));
  EXPECT_EQ(store_run(many), expected);
  EXPECT_EQ(Json::parse(bus.vault_text()).size(), 122u);
  EXPECT_EQ(store_run(Json::array({{"get", "key-7"}, {"get", "b"}})), Json::array({"vvvvvvv", "2"}));
  EXPECT_EQ(bus.vault_items(), 1);
  EXPECT_FALSE(fs::exists(secrets_file()));
}

TEST(SecretServiceUnlocked, AnItemThatDoesNotParseCountsAsEmpty) {
  SecretServiceBus bus(true);
  run({"secret-tool", "store", "--label=x", "service", "dev.morlu.desktop", "account", "vault-v2"}, {},
      "{\"a\":\"1\",\"n\":5}");
  EXPECT_EQ(store_run(Json::array({{"get", "a"}, {"set", "c", "3"}})), Json::array({nullptr, "ok"}));
  EXPECT_EQ(bus.vault_text(), "{\"c\":\"3\"}");
}

TEST(SecretServiceUnlocked, AnItemThatIsNotTextIsReportedAndKept) {
  SecretServiceBus bus(true);
  run({"secret-tool", "store", "--label=x", "service", "dev.morlu.desktop", "account", "vault-v2"}, {},
      "{\"a\":\"\xFF\"}");
  const Json other = {{"error", "The stored secret is not UTF-8 text."}};
  EXPECT_EQ(store_run(Json::array({{"get", "a"}, {"set", "b", "2"}, {"delete", "a"}})),
            Json::array({other, other, other}));
  EXPECT_EQ(bus.vault_text(), "{\"a\":\"\xFF\"}");
  EXPECT_FALSE(fs::exists(secrets_file()));
}

fs::path deletions_file() { return secrets_file().parent_path() / "secrets-deleted.json"; }

TEST(SecretServiceLocked, NoItemIsOverwrittenAndTheChangesReachItWhenItOpens) {
  SecretServiceBus bus(true);
  ASSERT_EQ(store_run(Json::array({{"set", "token", "precious"}})), Json::array({"ok"}));
  const std::string before = bus.vault_text();
  ASSERT_EQ(before, "{\"token\":\"precious\"}");

  bus.lock_login();
  // The host starts while the keyring is locked. No one answers the unlock prompt here, so the
  // store is unavailable: the locked item is neither taken for "no entry" nor replaced, and the
  // calls use the private file. Then the keyring is unlocked while the host runs.
  StoreChild host(Json::array({{"get", "token"},
                               {"set", "other", "x"},
                               {"delete", "token"},
                               {"pause"},
                               {"get", "token"},
                               {"get", "other"},
                               {"set", "third", "3"}}));
  EXPECT_EQ(host.until_pause(), Json::array({nullptr, "ok", "ok"}));
  EXPECT_EQ(bus.vault_items(), 1);
  EXPECT_EQ(file_text(secrets_file()), "{\"other\":\"x\"}");
  bus.unlock_login();
  EXPECT_EQ(bus.vault_text(), before);
  // The first access that reaches the item moves the file's changes into it.
  host.resume();
  EXPECT_EQ(host.finish(), Json::array({nullptr, "x", "ok"}));
  EXPECT_EQ(bus.vault_text(), "{\"other\":\"x\",\"third\":\"3\"}");
  EXPECT_EQ(bus.vault_items(), 1);
  EXPECT_FALSE(fs::exists(secrets_file()));
  EXPECT_FALSE(fs::exists(deletions_file()));
}

// A sign-in and a sign-out made while the keyring was locked hold in the next run that finds it open.
TEST(SecretServiceLocked, ChangesMadeWhileLockedHoldInALaterRun) {
  SecretServiceBus bus(true);
  ASSERT_EQ(store_run(Json::array({{"set", "old-token", "1"}, {"set", "keep", "k"}, {"set", "session", "a"}})),
            Json::array({"ok", "ok", "ok"}));
  bus.lock_login();
  EXPECT_EQ(store_run(Json::array({{"set", "new-token", "2"},
                                   {"delete", "old-token"},
                                   {"set", "session", "b"},
                                   {"set", "brief", "x"},
                                   {"delete", "brief"},
                                   {"get", "new-token"}})),
            Json::array({"ok", "ok", "ok", "ok", "ok", "2"}));
  bus.unlock_login();
  EXPECT_EQ(bus.vault_text(), "{\"keep\":\"k\",\"old-token\":\"1\",\"session\":\"a\"}");
  const Json reads =
      Json::array({{"get", "new-token"}, {"get", "old-token"}, {"get", "session"}, {"get", "keep"}, {"get", "brief"}});
  const Json expected = Json::array({"2", nullptr, "b", "k", nullptr});
  EXPECT_EQ(store_run(reads), expected);
  EXPECT_EQ(bus.vault_text(), "{\"keep\":\"k\",\"new-token\":\"2\",\"session\":\"b\"}");
  EXPECT_FALSE(fs::exists(secrets_file()));
  EXPECT_FALSE(fs::exists(deletions_file()));
  // Nothing deleted comes back, in a run after that either.
  EXPECT_EQ(store_run(reads), expected);
}

TEST(SecretServiceAbsent, KeepsSecretsInAPrivateFile) {
  SecretServiceBus bus(false);
  fs::remove_all(secrets_file().parent_path());
  EXPECT_EQ(store_run(Json::array({{"get", "a"}, {"delete", "a"}})), Json::array({nullptr, "ok"}));
  EXPECT_EQ(file_text(secrets_file()), "{}");
  std::string log;
  EXPECT_EQ(store_run(Json::array({{"set", "b", "2"}, {"set", "a", "\xF0\x9F\x94\x91"}, {"get", "a"}}), &log),
            Json::array({"ok", "ok", "\xF0\x9F\x94\x91"}));
  // One warning of the degraded path per write.
  std::size_t warnings = 0;
  for (std::size_t at = 0;
       (at = log.find("[quvo_desktop_lib::secrets][WARN] no Secret Service: keeping secrets in a 0600 file", at)) !=
       std::string::npos;
       ++at)
    ++warnings;
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_EQ(file_text(secrets_file()), "{\"a\":\"\xF0\x9F\x94\x91\",\"b\":\"2\"}");
  EXPECT_EQ(fs::status(secrets_file()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(secrets_file().parent_path()).permissions(), fs::perms(0700));

  // A file holding a member that is not a string reads as empty.
  std::ofstream(secrets_file()) << "{\"a\":1,\"b\":\"2\"}";
  EXPECT_EQ(store_run(Json::array({{"get", "b"}})), Json::array({nullptr}));

  // A file that exists but cannot be read is never replaced by a write.
  std::ofstream(secrets_file(), std::ios::trunc) << "{\"keep\":\"me\"}";
  fs::permissions(secrets_file(), fs::perms::none);
  if (::access(secrets_file().c_str(), R_OK) != 0) {  // root reads anything
    EXPECT_EQ(store_run(Json::array({{"set", "x", "1"}})), Json::array({{{"error", "permission denied"}}}));
    fs::permissions(secrets_file(), fs::perms(0600));
    EXPECT_EQ(file_text(secrets_file()), "{\"keep\":\"me\"}");
  }
}
