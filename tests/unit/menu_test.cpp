// The application menu's model and the accelerator texts.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "shell/app_menu.h"

namespace quvo {
namespace {

using platform::MenuEntry;

// Reduces an entry to one string so a whole submenu can be compared in one check: a separator
// gives "-", a standard item gives "std:" plus its text for the app name, then "=" and its own
// text if it has one, and an action gives "id|text" with "|accelerator" if it has one. For
// example, Maximize with the text Zoom becomes "std:Maximize=Zoom".
std::string describe(const MenuEntry& e) {
  switch (e.kind) {
    case MenuEntry::Kind::Separator: return "-";
    case MenuEntry::Kind::Standard:
      return "std:" + platform::standard_item_text(e.standard, "Quvo AI") + (e.text.empty() ? "" : "=" + e.text);
    case MenuEntry::Kind::Action: return e.id + "|" + e.text + (e.accelerator.empty() ? "" : "|" + e.accelerator);
  }
  // Reached only if `kind` holds a value that is none of the three cases above.
  return "?";
}

TEST(AppMenu, SevenSubmenusWithTheirEntriesInOrder) {
  const auto menu = app_menu_model("Quvo AI");
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Quvo AI",
       {"std:About Quvo AI=About Quvo AI", "-", "settings|Settings\u2026|CmdOrCtrl+,", "update|Check for updates", "-",
        "std:Services", "std:Hide Quvo AI", "std:Hide Others", "-", "quit|Quit Quvo AI|CmdOrCtrl+Q"}},
      {"File",
       {"newwindow|New Window|CmdOrCtrl+N", "newchat|New chat|CmdOrCtrl+Shift+O", "quickask|Quick Ask", "-",
        "std:Close Window"}},
      {"Edit", {"std:Undo", "std:Redo", "-", "std:Cut", "std:Copy", "std:Paste", "std:Select All"}},
      {"Go",
       {"go-chat|Chat|CmdOrCtrl+1", "go-connections|Connections|CmdOrCtrl+2", "go-payments|Payments|CmdOrCtrl+3",
        "go-devices|Devices|CmdOrCtrl+4", "go-settings|Settings|CmdOrCtrl+5"}},
      {"View", {"reload|Reload|CmdOrCtrl+R", "std:Toggle Full Screen"}},
      {"Window", {"std:Minimize", "std:Maximize=Zoom", "-", "std:Bring All to Front", "-", "open|Show Quvo AI"}},
      {"Help", {"logs|Open the log folder"}},
  };
  // ASSERT rather than EXPECT, because the loop indexes menu.submenus by the positions in
  // `expected`, and a shorter model would be read out of range.
  ASSERT_EQ(menu.submenus.size(), expected.size());
  int actions = 0, separators = 0, standards = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(menu.submenus[i].text, expected[i].first);
    EXPECT_TRUE(menu.submenus[i].enabled);
    std::vector<std::string> got;
    for (const auto& e : menu.submenus[i].entries) {
      got.push_back(describe(e));
      EXPECT_TRUE(e.enabled);
      // Each bool adds 0 or 1, so these count the kinds over all submenus together.
      actions += e.kind == MenuEntry::Kind::Action;
      separators += e.kind == MenuEntry::Kind::Separator;
      standards += e.kind == MenuEntry::Kind::Standard;
      if (!e.accelerator.empty()) {
        // Every accelerator text in the model must also be accepted by the parser tested below.
        EXPECT_TRUE(platform::parse_accelerator(e.accelerator)) << e.accelerator;
      }
    }
    EXPECT_EQ(got, expected[i].second) << expected[i].first;
  }
  // The totals follow from the table. Actions are 3+3+5+1+1+1=14, separators 3+1+1+2=7, and
  // standards 4+1+6+1+3=15.
  EXPECT_EQ(actions, 14);
  EXPECT_EQ(separators, 7);
  EXPECT_EQ(standards, 15);
}

// "CmdOrCtrl" maps to the Control mask here and "Alt" to GDK_MOD1_MASK. A letter gives its
// lowercase key, with Shift carried only in the modifiers.
TEST(AppMenu, AcceleratorTexts) {
  struct Case {
    const char* text;
    unsigned key;
    unsigned modifiers;
  } cases[] = {
      {"CmdOrCtrl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Shift+O", GDK_KEY_o, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"CmdOrCtrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
  };
  for (const auto& c : cases) {
    auto acc = platform::parse_accelerator(c.text);
    ASSERT_TRUE(acc) << c.text;
    EXPECT_EQ(acc->key, c.key) << c.text;
    EXPECT_EQ(acc->modifiers, c.modifiers) << c.text;
  }
  // An empty text, an unknown modifier name and an unknown key name each give no accelerator.
  for (const char* bad : {"", "Hyper+Q", "CmdOrCtrl+NoSuchKey"}) EXPECT_FALSE(platform::parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace quvo
