// The window registry, the saved chat-window list and the placement rules of chat windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "shell/chat_windows.h"
#include "shell/window_list.h"

namespace quvo {
namespace {

// A chat window with an empty title and the sidebar off; the frame is absent unless given.
Win chat_win(std::string label, std::optional<std::string> chat, std::optional<Frame> frame = std::nullopt) {
  return Win{std::move(label), std::move(chat), "", false, frame};
}

// Each case runs on its own fresh registry, so counters, caps and held windows do not carry from
// one case to the next.
TEST(WindowRegistry, Operations) {
  using Kind = WindowPlan::Kind;
  struct Case {
    const char* name;
    std::function<void(WindowRegistry&)> run;
  };
  const Case cases[] = {
      {"numbers continue after the highest registered, never reused",
       [](WindowRegistry& r) {
         r.register_window(chat_win("win-3", "a"));
         r.register_window(chat_win("win-7", "b"));
         // A new label takes the number after the highest registered one (7 gives win-8); planning
         // also registers the window and raises last_number to 8, so removing win-8 still gives
         // win-9 next.
         EXPECT_EQ(r.plan_chat_window("c"), (WindowPlan{Kind::New, "win-8"}));
         r.remove_window("win-8");
         EXPECT_EQ(r.plan_chat_window(std::nullopt), (WindowPlan{Kind::New, "win-9"}));
         EXPECT_EQ(r.last_number, 9u);
       }},
      {"labels that are not a 32-bit number leave the count alone",
       [](WindowRegistry& r) {
         r.last_number = 3;
         // Zero, letters, an empty or negative number and a value over 32 bits leave last_number
         // at 3; a leading plus sign is accepted, so "win-+12" raises it to 12.
         for (const char* label : {"win-0", "win-x", "win-99999999999", "win-", "win--1", "main"})
           r.register_window(chat_win(label, std::nullopt));
         EXPECT_EQ(r.last_number, 3u);
         r.register_window(chat_win("win-+12", std::nullopt));
         EXPECT_EQ(r.last_number, 12u);
       }},
      {"registering a label twice keeps the newer entry, at the end",
       [](WindowRegistry& r) {
         r.register_window(chat_win("win-1", "a"));
         r.register_window(chat_win("win-2", "b"));
         r.register_window(chat_win("win-1", "c"));
         ASSERT_EQ(r.windows.size(), 2u);
         // Registering a label again drops the old entry and appends the new one, so win-1 moves
         // after win-2 and takes chat "c".
         EXPECT_EQ(r.windows[1], chat_win("win-1", "c"));
       }},
      {"a shown chat is reused; a planned label skips a taken one",
       [](WindowRegistry& r) {
         r.register_window(chat_win("win-2", "k"));
         r.last_number = 0;
         r.register_window(chat_win("win-1", std::nullopt));
         // A chat already shown returns Existing with its window's label and registers nothing, so
         // the count stays at 2.
         EXPECT_EQ(r.plan_chat_window("k"), (WindowPlan{Kind::Existing, "win-2"}));
         EXPECT_EQ(r.windows.size(), 2u);
         r.last_number = 0;
         // With last_number at 0 again, win-1 and win-2 are both taken, so the plan skips ahead to
         // win-3 and registers it with chat "z".
         EXPECT_EQ(r.plan_chat_window("z"), (WindowPlan{Kind::New, "win-3"}));
         EXPECT_EQ(r.windows.back(), chat_win("win-3", "z"));
       }},
      {"a chat shown elsewhere is refused; no key clears",
       [](WindowRegistry& r) {
         r.register_window(chat_win("win-1", "a"));
         r.register_window(chat_win("win-2", "b"));
         // The call returns the label of the window already showing "b" and leaves win-1's chat as
         // it was; asking for the chat the window already shows returns nullopt.
         EXPECT_EQ(r.set_window_chat("win-1", "b"), "win-2");
         EXPECT_EQ(r.windows[0].chat, "a");
         EXPECT_EQ(r.set_window_chat("win-1", "a"), std::nullopt);
         EXPECT_EQ(r.set_window_chat("win-1", std::nullopt), std::nullopt);
         EXPECT_EQ(r.windows[0].chat, std::nullopt);
         // open_chats lists only windows that have a chat, as (chat, label) pairs.
         EXPECT_EQ(r.open_chats(), (std::vector<OpenChat>{{"b", "win-2"}}));
       }},
      {"frames: a chat window's size becomes last_size, the main window's does not",
       [](WindowRegistry& r) {
         r.register_window(Win{"main", std::nullopt, "", true, std::nullopt});
         // The main window's frame is stored, but last_size stays empty; a frame for an
         // unregistered chat label still sets last_size without adding a window.
         r.set_window_frame("main", {1, 2, 1100, 760});
         EXPECT_EQ(r.windows[0].frame, (Frame{1, 2, 1100, 760}));
         EXPECT_EQ(r.last_size, std::nullopt);
         r.set_window_frame("win-9", {5, 6, 700, 500});
         EXPECT_EQ(r.last_size, (Size{700, 500}));
         EXPECT_EQ(r.windows.size(), 1u);
       }},
      {"remove keeps the order of the others",
       [](WindowRegistry& r) {
         for (const char* l : {"win-1", "win-2", "win-3"}) r.register_window(chat_win(l, std::nullopt));
         EXPECT_TRUE(r.remove_window("win-2"));
         EXPECT_FALSE(r.remove_window("win-2"));
         EXPECT_EQ(r.windows[0].label, "win-1");
         EXPECT_EQ(r.windows[1].label, "win-3");
       }},
      {"new chat windows stop at the cap, counting the held ones; a shown chat is still reused",
       [](WindowRegistry& r) {
         r.register_window(Win{"main", std::nullopt, "", true, std::nullopt});
         // The held window counts toward kMaxChatWindows, and the main window does not: one held
         // plus kMaxChatWindows - 1 planned windows reach the cap, so the next plan is Full.
         r.hold_pending({chat_win("win-1", "held")});
         for (std::size_t i = 1; i < kMaxChatWindows; ++i)
           EXPECT_EQ(r.plan_chat_window("c" + std::to_string(i)).kind, Kind::New) << i;
         EXPECT_EQ(r.plan_chat_window("one more"), (WindowPlan{Kind::Full, ""}));
         EXPECT_EQ(r.plan_chat_window(std::nullopt).kind, Kind::Full);
         EXPECT_EQ(r.plan_chat_window("c3").kind, Kind::Existing);
         // chat_window_count counts registered chat windows only, not the held one and not main.
         EXPECT_EQ(r.chat_window_count(), kMaxChatWindows - 1);
         EXPECT_EQ(r.take_pending(), (std::vector<Win>{chat_win("win-1", "held")}));
         r.register_window(chat_win("win-1", "held"));
         r.hold_pending({chat_win("win-90", "late")});
         // After win-1 is registered, the registered chat windows alone fill the cap, so a window
         // held later cannot be handed back.
         EXPECT_EQ(r.take_pending(), std::vector<Win>()) << "no room is left for held windows";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRegistry r;
    c.run(r);
  }
}

// A chat key is "chat|helper", or only the chat when the helper is empty or absent; chat_part
// keeps the text before the first "|".
TEST(ChatKeys, KeysPagesAndLimits) {
  EXPECT_EQ(chat_key("abc", "h1"), "abc|h1");
  EXPECT_EQ(chat_key("abc", ""), "abc");
  EXPECT_EQ(chat_key("abc", std::nullopt), "abc");
  EXPECT_EQ(chat_part("abc|h1|x"), "abc");
  EXPECT_EQ(chat_part("abc"), "abc");
  // Unreserved characters and "|" and ":" stay as they are; space, "/" and each UTF-8 byte become
  // %XX with upper-case hex.
  EXPECT_EQ(percent_encode("a-b_c.d~e|f:g"), "a-b_c.d~e|f:g");
  EXPECT_EQ(percent_encode("a b/c\xC3\xA9"), "a%20b%2Fc%C3%A9");
  // The page query gives win, sb as 1 or 0 from the sidebar flag, and chat and helper split from
  // the key only when a chat is set; "a b|" gives an empty helper.
  EXPECT_EQ(chat_page({"win-3", "abc|h1", "", true, std::nullopt}), "index.html?win=win-3&sb=1&chat=abc&helper=h1");
  EXPECT_EQ(chat_page({"win-4", "a b|", "", false, std::nullopt}), "index.html?win=win-4&sb=0&chat=a%20b&helper=");
  EXPECT_EQ(chat_page({"win-5", std::nullopt, "", false, std::nullopt}), "index.html?win=win-5&sb=0");

  // A chat id must be 1 to 199 bytes; a helper may be empty but not 200 bytes; a title is cut to
  // 120 characters before the blanks are trimmed, so 120 spaces followed by "ab" leaves only
  // blanks and gives nullopt.
  EXPECT_EQ(limit_chat_id(""), std::nullopt);
  EXPECT_EQ(limit_chat_id(std::string(200, 'c')), std::nullopt);
  EXPECT_EQ(limit_chat_id(std::string(199, 'c')), std::string(199, 'c'));
  EXPECT_EQ(limit_helper(""), "");
  EXPECT_EQ(limit_helper(std::string(200, 'h')), std::nullopt);
  EXPECT_EQ(limit_title("   "), std::nullopt);
  EXPECT_EQ(limit_title("\xC2\xA0\t"), std::nullopt);  // no-break space and tab are white space
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(limit_title(accents), accents.substr(0, 240));             // 120 characters of two bytes
  EXPECT_EQ(limit_title(std::string(120, ' ') + "ab"), std::nullopt);  // only blanks survive the cut
}

// Without an anchor the window opens at (80, 80); otherwise it moves 28 from the anchor on each
// axis (100 gives 128), and when either axis would run past the work area, both wrap.
TEST(ChatPlacement, CascadeClampAndRestore) {
  struct Cascade {
    std::optional<Frame> anchor;
    double w, h;
    std::pair<double, double> expected;
  };
  const Cascade cascades[] = {
      {std::nullopt, 960, 720, {80, 80}},
      {Frame{100, 100, 960, 720}, 960, 720, {128, 128}},
      {Frame{164, 164, 960, 720}, 960, 720, {112, 112}},  // 192 + 720 > 900: both wrap
      {Frame{1300, 100, 960, 720}, 960, 720, {48, 48}},
      {Frame{452, 152, 960, 720}, 960, 720, {480, 180}},  // 480 + 960 = 1440 exactly fits
      {Frame{-100, 0, 960, 720}, 1600, 720, {-32, 68}},   // the remainder keeps its sign
  };
  for (const auto& c : cascades) EXPECT_EQ(cascade_position(c.anchor, c.w, c.h, 1440, 900), c.expected);

  // The size is kept between 560x420 and the work area, then the frame is moved inside it: height
  // 2000 becomes 900, so y 40 must go to 0; when the area (500x400) is smaller than the minimum,
  // the minimum wins.
  EXPECT_EQ(clamp_chat_frame({-50, 40, 300, 2000}, 1440, 900), (Frame{0, 0, 560, 900}));
  EXPECT_EQ(clamp_chat_frame({10, 10, 900, 900}, 500, 400), (Frame{0, 0, 560, 420}));
  EXPECT_EQ(clamp_chat_frame({100, 50, 800, 600}, 1440, 900), (Frame{100, 50, 800, 600}));
  // A saved last size, edited by hand, is fitted the same way before a window takes it.
  EXPECT_EQ(clamp_chat_size({1e300, -1e300}, 1440, 900), (Size{1440, 420}));
  EXPECT_EQ(clamp_chat_size({0, 5000}, 500, 400), (Size{560, 420}));
  EXPECT_EQ(clamp_chat_size({800, 600}, 1440, 900), (Size{800, 600}));

  // Saved list in order: main, win-1, win-20 (repeating c1), win-21 (off-screen frame), win-22 (no
  // frame), then win-2 to win-15.
  Saved saved;
  for (int i = 1; i <= 15; ++i) saved.windows.push_back(chat_win("win-" + std::to_string(i), "c" + std::to_string(i)));
  saved.windows.insert(saved.windows.begin(), chat_win("main", "m"));
  saved.windows.insert(saved.windows.begin() + 2, chat_win("win-20", "c1"));  // repeats win-1's chat
  saved.windows.insert(saved.windows.begin() + 3, chat_win("win-21", std::nullopt, Frame{-5, -5, 100, 100}));
  saved.windows.insert(saved.windows.begin() + 4, chat_win("win-22", std::nullopt));
  auto kept = windows_to_restore(saved, 1440, 900);
  // main and the repeated chat are dropped, the list stops at twelve entries (win-10 is last), the
  // off-screen frame is clamped to 560x420 at the origin, and a missing frame stays missing.
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept[0].label, "win-1");
  EXPECT_EQ(kept[1].label, "win-21");
  EXPECT_EQ(kept[1].frame, (Frame{0, 0, 560, 420}));
  EXPECT_EQ(kept[2].label, "win-22");
  EXPECT_EQ(kept[2].frame, std::nullopt);
  EXPECT_EQ(kept[11].label, "win-10");
  saved.reopen = false;
  // With reopen false nothing is restored at all.
  EXPECT_TRUE(windows_to_restore(saved, 1440, 900).empty());
}

// The default size leaves 16 px of width and 48 px of height for the frame: 1280x800 gives height
// 752, 800x600 gives 784x552, and 640x480 still gets the 720x520 minimum.
TEST(ChatPlacement, DefaultSizesFitTheWorkAreaWithTheirFrame) {
  struct Case {
    Size wanted, minimum;
    double area_w, area_h;
    Size expected;
  } cases[] = {
      {{1100, 760}, {720, 520}, 1920, 1080, {1100, 760}},
      {{1100, 760}, {720, 520}, 1280, 800, {1100, 752}},  // 760 and a title bar do not fit in 800
      {{1100, 760}, {720, 520}, 1280, 773, {1100, 725}},  // a 27 px top panel
      {{1100, 760}, {720, 520}, 800, 600, {784, 552}},
      {{1100, 760}, {720, 520}, 640, 480, {720, 520}},  // never below the minimum
      {{960, 720}, {560, 420}, 1280, 800, {960, 720}},
      {{960, 720}, {560, 420}, 800, 600, {784, 552}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_default_size(c.wanted, c.minimum, c.area_w, c.area_h), c.expected) << c.area_w << "x" << c.area_h;
}

// decode_saved takes either an object with named members or a positional array [reopen, windows,
// last_size], each window being an object or [label, chat, title, sidebar, frame]; null is allowed
// only for chat, frame and last_size, and any error rejects the whole file.
TEST(SavedList, Decode) {
  const Saved fallback;
  const Frame f{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::string text;
    Saved expected;
  };
  const Case cases[] = {
      {"object form",
       R"({"reopen":false,"windows":[{"label":"win-1","chat":"a|h","title":"T","sidebar":true,"frame":{"x":1,"y":2.0,"w":3,"h":4}}],"last_size":[960,720.5]})",
       {false, {{"win-1", "a|h", "T", true, f}}, Size{960, 720.5}}},
      {"array form",
       R"([false,[["win-1","a|h","T",true,[1,2,3,4]]],[960,720.5]])",
       {false, {{"win-1", "a|h", "T", true, f}}, Size{960, 720.5}}},
      {"members in any order, unknown ones ignored",
       R"({"x":{"y":1},"last_size":null,"windows":[{"frame":{"h":4,"w":3,"y":2,"x":1,"z":0},"label":"w","extra":[1]}]})",
       {true, {{"w", std::nullopt, "", false, f}}, std::nullopt}},
      {"only an empty windows array", R"({"windows":[]})", {true, {}, std::nullopt}},
      {"empty object", "{}", fallback},
      {"empty array", "[]", fallback},
      {"array form may leave members off the end",
       R"([true,[["win-2",null]]])",
       {true, {chat_win("win-2", std::nullopt)}, std::nullopt}},
      {"null chat, frame and last_size are absent",
       R"({"reopen":true,"windows":[{"label":"win-1","chat":null,"title":"","sidebar":false,"frame":null}],"last_size":null})",
       {true, {chat_win("win-1", std::nullopt)}, std::nullopt}},
      // Every case below rejects the whole file.
      {"null reopen", R"({"reopen":null})", fallback},
      {"null windows", R"({"windows":null})", fallback},
      {"null label", R"({"windows":[{"label":null}]})", fallback},
      {"null title", R"({"windows":[{"label":"win-1","title":null}]})", fallback},
      {"null sidebar", R"({"windows":[{"label":"win-1","sidebar":null}]})", fallback},
      {"null frame member", R"({"windows":[{"label":"win-1","frame":{"x":null,"y":1,"w":1,"h":1}}]})", fallback},
      {"a window without label", R"({"windows":[{"label":"win-1"},{"chat":"a"}]})", fallback},
      {"a frame without h", R"({"windows":[{"label":"win-1","frame":{"x":1,"y":1,"w":1}}]})", fallback},
      {"wrong type", R"({"reopen":"yes"})", fallback},
      {"numeric label", R"({"windows":[{"label":7}]})", fallback},
      {"string number", R"({"last_size":["960",720]})", fallback},
      {"repeated member", R"({"reopen":true,"reopen":false})", fallback},
      {"repeated member in a window", R"({"windows":[{"label":"a","label":"b"}]})", fallback},
      {"last_size of one", R"({"last_size":[960]})", fallback},
      {"last_size of three", R"({"last_size":[960,720,1]})", fallback},
      {"last_size as object", R"({"last_size":{"w":1,"h":2}})", fallback},
      {"array form without chat", R"([true,[["win-1"]]])", fallback},
      {"array form with an extra element", R"([true,[["win-1",null,"",false,null,1]]])", fallback},
      {"array form with a short frame", R"([true,[["win-1",null,"",false,[1,2,3]]]])", fallback},
      {"saved array too long", R"([true,[],null,1])", fallback},
      {"not JSON", "{reopen:true}", fallback},
      {"trailing text", "{} x", fallback},
      {"a byte-order mark first", "\xEF\xBB\xBF{\"windows\":[]}", fallback},
      {"empty text", "", fallback},
      {"a number", "3", fallback},
  };
  // value_or(fallback) makes a rejected file compare equal to a default Saved, so the "{}" and
  // "[]" cases cannot tell a rejection apart from an all-default decode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_saved(c.text).value_or(fallback), c.expected);
  }
  // A file that cannot be read also loads as the default Saved.
  EXPECT_EQ(load_saved("/nonexistent/chat-windows.json"), fallback);
}

TEST(SavedList, WritesExactlyAndReadsBack) {
  Saved saved{
      false,
      {{"win-1", "abc|h", "Plan", true, Frame{80, 80, 960, 720.5}}, {"win-2", std::nullopt, "", false, std::nullopt}},
      Size{960, 720.5}};
  const std::string expected = R"({
  "reopen": false,
  "windows": [
    {
      "label": "win-1",
      "chat": "abc|h",
      "title": "Plan",
      "sidebar": true,
      "frame": {
        "x": 80.0,
        "y": 80.0,
        "w": 960.0,
        "h": 720.5
      }
    },
    {
      "label": "win-2",
      "chat": null,
      "title": "",
      "sidebar": false,
      "frame": null
    }
  ],
  "last_size": [
    960.0,
    720.5
  ]
})";
  // Every member is written, numbers with a ".0" even when whole, and null for an absent chat,
  // frame or last_size; decoding that exact text gives back the same Saved.
  EXPECT_EQ(encode_saved(saved).dump(2), expected);
  EXPECT_EQ(decode_saved(expected), saved);
  EXPECT_EQ(encode_saved(Saved{}).dump(2), "{\n  \"reopen\": true,\n  \"windows\": [],\n  \"last_size\": null\n}");
}

TEST(SavedList, SavesTheRegistryAndStopsOnceQuitting) {
  // The list goes in a "lists" folder under HOME; without a server the name is
  // "chat-windows.json", and with a server it carries 32 hex digits.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "lists";
  std::filesystem::create_directories(dir);
  const auto path = dir / window_list_name(std::nullopt);
  EXPECT_EQ(path.filename(), "chat-windows.json");
  EXPECT_TRUE(std::regex_match(window_list_name(ServerChoice{"https://q.example", "https://q.example/api", "", ""}),
                               std::regex("chat-windows-[0-9a-f]{32}\\.json")));
  {
    // lock_window_registry hands out a locked handle to the shared registry; this block ends it
    // before save_window_list_to reads the registry.
    auto registry = lock_window_registry();
    registry->register_window(Win{"main", "m", "", true, Frame{1, 1, 1100, 760}});
    registry->register_window(chat_win("win-4", "x|h", Frame{10, 20, 700, 500.5}));
    registry->register_window(chat_win("win-5", std::nullopt));
    registry->last_size = Size{700, 500.5};
    registry->reopen = false;
  }
  save_window_list_to(path);
  const Saved expected{
      false, {chat_win("win-4", "x|h", Frame{10, 20, 700, 500.5}), chat_win("win-5", std::nullopt)}, Size{700, 500.5}};
  EXPECT_EQ(load_saved(path), expected) << "the main window is never saved";
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Once quitting is set, the removal of win-4 is not saved, so the file still lists it.
  lock_window_registry()->quitting = true;
  lock_window_registry()->remove_window("win-4");
  save_window_list_to(path);
  EXPECT_EQ(load_saved(path), expected) << "quitting keeps the list of the running windows";
  // The shared registry's flags are set back, since it outlives this test.
  auto registry = lock_window_registry();
  registry->quitting = false;
  registry->reopen = true;
}

}  // namespace
}  // namespace quvo
