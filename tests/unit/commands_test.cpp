// The command table and the reading of arguments, with their exact failure texts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/commands.h"
#include "core/state.h"
#include "platform/base/utf8.h"
#include "program/utility_commands.h"

namespace quvo {
namespace {

// Spells each kind the way kExpected writes it, with a trailing "?" for an optional kind; a value
// outside the listed enumerators gives "?", which then matches no expected row.
std::string kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return "text";
    case ArgKind::OptText: return "text?";
    case ArgKind::Flag: return "flag";
    case ArgKind::OptFlag: return "flag?";
    case ArgKind::Integer: return "integer";
    case ArgKind::TextList: return "texts";
    case ArgKind::ValueList: return "values";
    case ArgKind::OptServerChoice: return "choice?";
  }
  return "?";
}

std::string inject_name(Inject i) {
  switch (i) {
    case Inject::App: return "app";
    case Inject::Window: return "window";
    case Inject::State: return "state";
    case Inject::RawRequest: return "raw";
  }
  return "?";
}

// mode holds 'M' for main thread or 'P' for a task run on the blocking pool, matching the letters
// built from Mode in the table test.
struct Row {
  const char* name;
  const char* injected;
  const char* args;
  char mode;
};

// Written out independently of the table: name, injected values, "key:kind" arguments, mode (M main
// thread, P a task whose body runs on the blocking pool).
const Row kExpected[] = {
    {"app_info", "app state", "", 'M'},
    {"server_discover", "", "server:text", 'P'},
    {"server_choose", "app", "server:choice?", 'P'},
    {"window_ready", "app window state", "", 'M'},
    {"open_chat_window", "app window", "chatId:text? helper:text?", 'M'},
    {"window_set_chat", "app window", "chatId:text? helper:text? title:text?", 'M'},
    {"window_set_sidebar", "app window", "open:flag", 'M'},
    {"chat_windows", "", "", 'M'},
    {"windows_reopen", "app", "on:flag?", 'M'},
    {"session_state", "app state", "signedIn:flag", 'M'},
    {"secret_get", "", "key:text", 'P'},
    {"secret_set", "", "key:text value:text", 'P'},
    {"secret_delete", "", "key:text", 'P'},
    {"pick_files", "app state", "accept:texts multiple:flag", 'P'},
    {"read_picked", "state", "path:text", 'P'},
    {"open_external", "app", "url:text", 'P'},
    {"save_file_target", "app", "name:text", 'P'},
    {"save_file", "raw", "", 'P'},
    {"local_login", "", "which:text", 'P'},
    {"notify", "app", "title:text body:text? chatId:text? path:text?", 'M'},
    {"automation_result", "", "text:text", 'M'},
    {"copy_text", "app", "text:text", 'M'},
    {"native_approve", "", "title:text body:text? rows:values", 'P'},
    {"computer_state", "app", "full:flag? fresh:flag?", 'P'},
    {"computer_set_app", "app", "appId:text allowed:flag", 'P'},
    {"computer_allow_all", "app", "", 'P'},
    {"computer_set_folder", "app", "path:text enabled:flag", 'P'},
    {"computer_add_folder", "app", "", 'P'},
    {"computer_remove_folder", "app", "path:text", 'P'},
    {"computer_set_approval", "app", "on:flag", 'P'},
    {"computer_full_access_get", "app", "", 'P'},
    {"computer_full_access_set", "app", "on:flag", 'P'},
    {"computer_set_browser", "app", "browser:text on:flag", 'P'},
    {"runner_status", "app", "", 'P'},
    {"runner_set", "app", "on:flag", 'P'},
    {"runner_set_preferred", "app", "preferred:flag", 'P'},
    {"coding_keys", "app", "", 'P'},
    {"coding_key_set", "app", "agent:text key:text", 'P'},
    {"coding_key_clear", "app", "agent:text", 'P'},
    {"coding_key_check", "app", "agent:text", 'P'},
    {"factory_bridge", "app", "origin:text", 'P'},
    {"computer_stop", "app", "", 'P'},
    {"computer_resume", "app", "", 'P'},
    {"approver_enroll", "app", "", 'P'},
    {"computer_request_access", "", "pane:text?", 'M'},
    {"pair_start", "app", "force:flag?", 'M'},
    {"pair_cancel", "app", "", 'M'},
    {"pair_status", "app", "", 'M'},
    {"remove_computer", "app state", "", 'P'},
    {"node_control", "state", "action:text", 'M'},
    {"autostart_get", "app", "", 'M'},
    {"autostart_set", "app", "enabled:flag", 'M'},
    {"update_check", "app", "", 'P'},
    {"update_install", "app", "", 'P'},
    {"open_logs", "app", "", 'M'},
    {"quickask_submit", "app", "text:text", 'P'},
    {"quickask_hide", "app", "", 'M'},
    {"approval_current", "state", "", 'M'},
    {"approval_decide", "app", "id:integer allow:flag always:flag", 'P'},
    {"set_tray_next", "app", "title:text? url:text?", 'M'},
};

// The table is compared row by row with kExpected, so inserting, removing or reordering a command
// breaks this test until kExpected changes too.
TEST(CommandTable, HoldsTheSixtyRowsInOrderWithTheirArgumentsInjectionsAndModes) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), std::size(kExpected));
  int modes[2] = {0, 0};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    std::string injected, args;
    // Injected names and "key:kind" arguments are joined with single spaces in the row's own
    // order, so a swapped argument shows up as a changed string.
    for (auto inj : row.injected) injected += (injected.empty() ? "" : " ") + inject_name(inj);
    for (auto a : row.args) args += (args.empty() ? "" : " ") + std::string(a.key) + ":" + kind_name(a.kind);
    const char mode = row.mode == Mode::MainThread ? 'M' : 'P';
    // Counts rows per mode by the enum's integer value; the expected 22 and 38 are the 'M' and 'P'
    // rows of kExpected, which ties Mode::MainThread to 0.
    ++modes[static_cast<int>(row.mode)];
    EXPECT_EQ(row.name, kExpected[i].name) << i;
    EXPECT_EQ(injected, kExpected[i].injected) << row.name;
    EXPECT_EQ(args, kExpected[i].args) << row.name;
    EXPECT_EQ(mode, kExpected[i].mode) << row.name;
    // The lookup must return the address of the table's own row, not a copy.
    EXPECT_EQ(find_command(row.name), &row);
  }
  EXPECT_EQ(modes[0], 22);
  EXPECT_EQ(modes[1], 38);
  // The lookup has to be exact: a changed case, a leading or trailing space, a missing or an extra
  // letter, or an empty name all return nullptr.
  for (const char* near : {"App_Info", " app_info", "app_info ", "app_inf", "app_infoo", ""})
    EXPECT_EQ(find_command(near), nullptr) << near;
}

// A window of its own for the calls that inject one.
class FakeWindow final : public platform::WebWindow {
 public:
  const std::string& label() const override { return label_; }
  GtkWindow* gtk_window() const override { return nullptr; }
  WebKitWebView* web_view() const override { return nullptr; }
  void show() override {}
  void hide() override {}
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  void unminimize() override {}
  void focus() override {}
  bool has_focus() const override { return true; }
  void center() override {}
  void set_title(const std::string&) override {}
  void minimize() override {}
  void close() override {}
  void destroy() override {}
  void frame(int&, int&, int&, int&) const override {}
  void set_frame(int, int, int, int) override {}
  void load(const std::string&) override {}
  void eval(const std::string&) override {}

 private:
  std::string label_ = "main";
};

// The window and the state are static, so every call in the test binary shares them; passing false
// for either leaves that injected value null so its missing-value text can be checked.
std::string read(std::string_view command, const platform::Payload& payload, bool with_state = true,
                 bool with_window = true) {
  static FakeWindow window;
  static auto state = std::make_shared<AppState>();
  CallInput input{&payload, nullptr, nullptr, with_window ? &window : nullptr, "main", with_state ? state : nullptr};
  // The command must exist, because a name find_command does not know would dereference nullptr
  // here.
  auto inv = read_arguments(*find_command(command), input);
  return inv ? "ok" : inv.error();
}

// The first field marks the payload kind: false with parsed JSON and its source text here, true
// with a byte reader in bytes().
platform::Payload json(const char* text) { return {false, Json::parse(text), text}; }
platform::Payload bytes(std::string b) { return {true, nullptr, {}, platform::ByteReader::of(std::move(b))}; }

// Each failure reads "invalid args `key` for command `name`: " followed by the detail, and "ok"
// means read_arguments succeeded.
TEST(CommandArguments, EachKindOfBadArgumentGivesItsExactText) {
  const std::string ia = "invalid args ";
  struct Case {
    const char* command;
    platform::Payload payload;
    std::string expected;
  } cases[] = {
      {"notify", json(R"({"body":"b","chatId":"c","path":"p"})"),
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"notify", json(R"({"title":null})"),
       "invalid args `title` for command `notify`: invalid type: null, expected a string"},
      {"notify", json(R"({"title":"t","body":null,"chatId":null})"), "ok"},
      {"notify", json(R"({"title":"t","body":5})"),
       "invalid args `body` for command `notify`: invalid type: integer `5`, expected a string"},
      {"pair_start", json(R"({})"), "ok"},
      {"pair_start", json(R"({"force":null})"), "ok"},
      {"pair_start", json(R"({"force":"yes"})"),
       "invalid args `force` for command `pair_start`: invalid type: string \"yes\", expected a boolean"},
      {"window_set_sidebar", json(R"({"open":"a\"b\\\n"})"),
       "invalid args `open` for command `window_set_sidebar`: invalid type: string \"a\\\"b\\\\\\n\", expected a "
       "boolean"},
      {"window_set_sidebar", json(R"({"open":[true]})"),
       "invalid args `open` for command `window_set_sidebar`: invalid type: sequence, expected a boolean"},
      {"approval_decide", json(R"({"id":-9223372036854775808,"allow":true,"always":false})"), "ok"},
      {"approval_decide", json(R"({"id":1.5,"allow":true,"always":false})"),
       "invalid args `id` for command `approval_decide`: invalid type: floating point `1.5`, expected i64"},
      {"approval_decide", json(R"({"id":2.0,"allow":true,"always":false})"),
       "invalid args `id` for command `approval_decide`: invalid type: floating point `2.0`, expected i64"},
      {"approval_decide", json(R"({"id":9223372036854775808,"allow":true,"always":false})"),
       "invalid args `id` for command `approval_decide`: invalid value: integer `9223372036854775808`, expected i64"},
      {"approval_decide", json(R"({"id":1e20,"allow":true,"always":false})"),
       "invalid args `id` for command `approval_decide`: invalid type: floating point `1e20`, expected i64"},
      {"approval_decide", json(R"({"id":"7","allow":true,"always":false})"),
       "invalid args `id` for command `approval_decide`: invalid type: string \"7\", expected i64"},
      // The first failing key in the row's order is the one reported.
      {"approval_decide", json(R"({"allow":"x"})"),
       "invalid args `id` for command `approval_decide`: command approval_decide missing required key id"},
      {"pick_files", json(R"({"accept":["a",1],"multiple":true})"),
       "invalid args `accept` for command `pick_files`: invalid type: integer `1`, expected a string"},
      {"pick_files", json(R"({"accept":"a","multiple":true})"),
       "invalid args `accept` for command `pick_files`: invalid type: string \"a\", expected a sequence"},
      {"native_approve", json(R"({"title":"t","rows":{}})"),
       "invalid args `rows` for command `native_approve`: invalid type: map, expected a sequence"},
      {"native_approve", json(R"({"title":"t","rows":[1,"a",null]})"), "ok"},
      {"server_choose", json(R"({"server":null})"), "ok"},
      {"server_choose", json(R"({"server":{"origin":"o","apiUrl":"a","edgeUrl":"e","webUrl":"w"}})"), "ok"},
      {"server_choose", json(R"({"server":{"origin":"o","edgeUrl":"e","webUrl":"w"}})"),
       "invalid args `server` for command `server_choose`: missing field `apiUrl`"},
      {"server_choose", json(R"({"server":{"origin":"o","apiUrl":"a","edgeUrl":"e","webUrl":"w","x":1}})"),
       "invalid args `server` for command `server_choose`: unknown field `x`, expected one of `origin`, `apiUrl`, "
       "`edgeUrl`, `webUrl`"},
      {"server_choose", json(R"({"server":{"origin":"o","apiUrl":"a","edgeUrl":"e","webUrl":"w","origin":"p"}})"),
       "invalid args `server` for command `server_choose`: duplicate field `origin`"},
      {"server_choose", json(R"({"server":{"origin":1}})"),
       "invalid args `server` for command `server_choose`: invalid type: integer `1`, expected a string"},
      {"server_choose", json(R"({"server":true})"),
       "invalid args `server` for command `server_choose`: invalid type: boolean `true`, expected struct ServerChoice"},
      {"server_choose", json(R"({"server":["o","a"]})"),
       "invalid args `server` for command `server_choose`: invalid length 2, expected struct ServerChoice with 4 "
       "elements"},
      {"open_external", bytes("https://x"),
       "invalid args `url` for command `open_external`: command open_external expected a value for key url but the "
       "IPC call used a bytes payload"},
      {"save_file", bytes(std::string("\0\1\2", 3)), "ok"},
      // A raw body only for a command that reads it: another would leave its pieces waiting.
      {"chat_windows", bytes("x"), "command chat_windows takes no bytes payload"},
      // A payload that is not an object has no keys.
      {"windows_reopen", json("[1,2]"), "ok"},
      {"automation_result", json("\"text\""),
       "invalid args `text` for command `automation_result`: command automation_result missing required key text"},
      // Keys a command does not read change nothing.
      {"node_control", json(R"({"action":"start","state":1,"app":2,"window":3})"), "ok"},
  };
  // A failing case reports its command and the payload's source text to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(read(c.command, c.payload), c.expected) << c.command << " " << c.payload.json;
}

// A body reads its arguments by the keys its row declares; a key the row does not declare, or a read
// of another kind, is a fault of the body, thrown for the dispatcher to answer as a failed call.
TEST(CommandArguments, BodiesReadByTheDeclaredKeysAndNothingElse) {
  // The payload also carries "force", which approval_decide does not declare, so the throw on
  // reading it shows that lookups go by the row and not by the payload.
  const auto payload = json(R"({"id":7,"allow":true,"always":false,"force":true})");
  CallInput input{&payload, nullptr, nullptr, nullptr, "main", nullptr};
  auto decide = read_arguments(*find_command("approval_decide"), input);
  ASSERT_TRUE(decide) << decide.error();
  EXPECT_EQ(decide->integer("id"), 7);
  EXPECT_TRUE(decide->flag("allow"));
  EXPECT_FALSE(decide->flag("always"));
  // Keys are matched exactly, so a changed case, a trailing space or an empty name throws just as
  // an undeclared key does.
  for (const char* undeclared : {"Id", "id ", "", "force"}) EXPECT_THROW(decide->integer(undeclared), std::logic_error);
  // A declared key read as another kind also throws: "id" is an integer and "allow" is a flag.
  EXPECT_THROW(decide->flag("id"), std::logic_error);
  EXPECT_THROW(decide->text("allow"), std::logic_error);

  auto pair = read_arguments(*find_command("pair_start"), input);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->opt_flag("force"), true);
  const auto absent = json("{}");
  input.payload = &absent;
  pair = read_arguments(*find_command("pair_start"), input);
  ASSERT_TRUE(pair);
  // A missing optional flag reads as std::nullopt, not false.
  EXPECT_EQ(pair->opt_flag("force"), std::nullopt);
  EXPECT_THROW(pair->opt_text("force"), std::logic_error) << "an absent value still has its declared kind";
}

// The bodies rely on the application the channel gives every call; a call without it reaches no body.
TEST(CommandDispatch, ACallWithoutTheApplicationReachesNoBody) {
  // A counter that stays at zero proves no body ran; it is static so the capture-free lambda can
  // reach it.
  static int ran = 0;
  const Body counting = [](Invocation&) -> Outcome {
    ++ran;
    return Reply{};
  };
  for (const char* command : {"notify", "chat_windows"}) {
    // The replaced body is kept and put back after each command, so later tests in the binary get
    // the real bodies.
    const Body kept = replace_body_for_tests(command, counting);
    platform::IpcCall call;
    call.command = command;
    // The call carries a valid payload but no application, so only the missing application can
    // keep the body from running.
    call.payload = json(R"({"title":"t"})");
    // Dispatch still answers true for each call, while the counter shows that no body was entered.
    EXPECT_TRUE(dispatch_command(call)) << command;
    replace_body_for_tests(command, kept);
  }
  EXPECT_EQ(ran, 0);
}

TEST(CommandArguments, MissingInjectedValuesGiveTheirTexts) {
  const auto empty = json("{}");
  for (const char* command : {"app_info", "window_ready", "session_state", "pick_files", "read_picked",
                              "remove_computer", "node_control", "approval_current"}) {
    // Every command listed injects state, so with the state left null each one gives this text
    // with its own name in it.
    EXPECT_EQ(read(command, empty, /*with_state=*/false), "state not managed for field `state` on command `" +
                                                              std::string(command) +
                                                              "`. You must call `.manage()` before using this command");
  }
  // The window comes before the state in window_ready's row.
  EXPECT_EQ(read("window_ready", empty, false, /*with_window=*/false), "current webview is not a WebviewWindow");
  // open_chat_window injects the window without the state, so the window text appears even though
  // the state is present.
  EXPECT_EQ(read("open_chat_window", empty, true, false), "current webview is not a WebviewWindow");
}

// The computer's commands find the program's state themselves; without it they fail with the same text
// as a row that injects it, and never throw.
TEST(CommandArguments, ComputerCommandsWithoutTheStateGiveTheStateText) {
  for (const char* command : {"computer_state", "computer_set_app", "computer_remove_folder", "computer_set_browser",
                              "runner_status", "coding_key_set", "factory_bridge", "computer_resume"}) {
    // The default Invocation carries no state, and calling the body directly skips read_arguments;
    // the result has to be an error outcome equal to state_not_managed_text, not an exception.
    Invocation inv;
    inv.name = command;
    const Outcome outcome = find_command(command)->body(inv);
    ASSERT_FALSE(outcome) << command;
    EXPECT_EQ(outcome.error(), state_not_managed_text(command));
  }
}

TEST(CommandTable, AFailedJobOfComputerStateAnswersTheDefaultStateWithAllTwentyFields) {
  // The fallback answer when the command's job fails must hold exactly 20 fields.
  const Json state = find_command("computer_state")->on_job_failure();
  ASSERT_EQ(state.size(), 20u);
  for (const auto& [key, value] : state.items()) {
    // Two fields default to an empty string and four to null, every array is empty, and every
    // other field has to be false.
    if (key == "name" || key == "approver") EXPECT_EQ(value, "") << key;
    else if (key == "nodeId" || key == "helper" || key == "link" || key == "deviceId")
      EXPECT_TRUE(value.is_null()) << key;
    else if (value.is_array()) EXPECT_TRUE(value.empty()) << key;
    else EXPECT_EQ(value, false) << key;
  }
  EXPECT_EQ(find_command("runner_status")->on_job_failure(), nullptr);
  EXPECT_EQ(find_command("computer_full_access_get")->on_job_failure(), false);
  // secret_get has no fallback at all; this compares the function object itself with nullptr.
  EXPECT_EQ(find_command("secret_get")->on_job_failure, nullptr) << "the others reject with the job's text";
}

TEST(UtilityText, ClipboardAndQuickAskLimitsCountCharactersAndTrimUnicodeWhiteSpace) {
  std::string emoji;
  for (int i = 0; i < 25000; ++i) emoji += "\xF0\x9F\x98\x80";
  // 25000 four-byte characters come to 100000 bytes; keeping 80000 bytes means 20000 whole
  // characters, so the limit counts characters and never splits one.
  EXPECT_EQ(platform::first_chars(emoji, kClipboardLimit).size(), 80000u);
  EXPECT_EQ(platform::first_chars("short", kClipboardLimit), "short");
  // White space is trimmed at both ends, including multi-byte sequences, while the sequence
  // between the two words stays.
  EXPECT_EQ(platform::trim_white_space("\xC2\xA0 \t\n hi \xE3\x80\x80 there\r\n\xE2\x80\xA8"), "hi \xE3\x80\x80 there");
  EXPECT_EQ(platform::trim_white_space(" \t\xC2\xA0"), "");
  std::string two_bytes;
  for (int i = 0; i < 4000; ++i) two_bytes += "\xC3\xA9";
  // 4000 two-byte characters are 8000 bytes yet come back whole, while 5000 ASCII letters are cut
  // to 4000, so kQuickAskLimit is 4000 characters, not bytes.
  EXPECT_EQ(platform::first_chars(two_bytes, kQuickAskLimit), two_bytes);
  EXPECT_EQ(platform::first_chars(std::string(5000, 'a'), kQuickAskLimit), std::string(4000, 'a'));
}

TEST(UtilityLinks, OnlyWebAndMailLinksPassTheSchemeCheck) {
  struct Case {
    std::string link;
    const char* refusal;
  } cases[] = {
      {"example.com", "not a link"},
      {"", "not a link"},
      {"/relative/path", "not a link"},
      {"javascript:alert(1)", "That kind of link can't be opened from here."},
      {"file:///etc/passwd", "That kind of link can't be opened from here."},
      {"FILE:///etc/passwd", "That kind of link can't be opened from here."},
      {"https://h.example/" + std::string(9000, 'a'), "not a link"},
      {"https://h.example/" + std::string(4000, ' ') + "a", "not a link"},
  };
  for (const auto& c : cases) {
    // Each case is checked with a null first argument; only the refusal text is compared.
    auto outcome = check_external_url(nullptr, c.link);
    ASSERT_FALSE(outcome) << c.link;
    EXPECT_EQ(outcome.error(), c.refusal) << c.link;
  }
  // The scheme check is exact and case-sensitive: only the three lower-case names pass, and
  // "HTTPS" fails.
  for (const char* scheme : {"https", "http", "mailto"}) EXPECT_TRUE(is_allowed_link_scheme(scheme));
  for (const char* scheme : {"HTTPS", "ftp", "file", "javascript", "data"})
    EXPECT_FALSE(is_allowed_link_scheme(scheme));
}

}  // namespace
}  // namespace quvo
