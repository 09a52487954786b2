// Shortcut texts: what parses, that parsed shortcuts compare by value, the accelerator handed to the
// key grab, and the Quick Ask text read from QUVO_QUICK_ASK_HOTKEY.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/desktop/global_shortcuts.h"
#include "shell/shortcuts.h"

namespace quvo {
namespace {

using platform::Shortcut;

TEST(Shortcuts, TextsParseToModifiersAndOneKey) {
  // Short aliases for the modifier bits of Shortcut, ORed together below, so an expected value
  // such as C | A is one bit set whatever order the text named the modifiers in.
  constexpr uint8_t S = Shortcut::Shift, C = Shortcut::Control, A = Shortcut::Alt, W = Shortcut::Super;
  struct Case {
    const char* text;
    // std::nullopt marks a text that must not parse; its accelerator column is then never checked.
    std::optional<Shortcut> expected;
    // The modifiers come out in the fixed order Shift, Control, Alt whatever order the text used,
    // and key names are normalised, as "Enter" to "Return" and "Space" to "space".
    const char* accelerator;
  } cases[] = {
      {"Control+Alt+Space", Shortcut{C | A, "space"}, "<Control><Alt>space"},
      {"Control+Alt+Shift+Space", Shortcut{C | A | S, "space"}, "<Shift><Control><Alt>space"},
      {"ctrl+ALT+space", Shortcut{C | A, "space"}, "<Control><Alt>space"},
      {"Alt+Control+Space", Shortcut{C | A, "space"}, "<Control><Alt>space"},  // order does not matter
      {"CmdOrCtrl+Shift+K", Shortcut{C | S, "k"}, "<Shift><Control>k"},
      {"Super+F12", Shortcut{W, "F12"}, "<Super>F12"},
      {"Option+Enter", Shortcut{A, "Return"}, "<Alt>Return"},
      {"Control+Plus", Shortcut{C, "plus"}, "<Control>plus"},
      {"Control+9", Shortcut{C, "9"}, "<Control>9"},
      {"F5", Shortcut{0, "F5"}, "F5"},
      {"Control+Alt", std::nullopt, ""},     // no key
      {"Control+A+B", std::nullopt, ""},     // two keys
      {"Space+Control", std::nullopt, ""},   // a modifier after the key
      {"Control++Space", std::nullopt, ""},  // an empty name
      {"Control+Alt+Spacebar", std::nullopt, ""},
      {"Hyper+Space", std::nullopt, ""},
      {"Control+F25", std::nullopt, ""},
      {"Control+F0", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = platform::parse_shortcut(c.text);
    // Compares the optionals by value, so a parsed shortcut must equal the expected one in both
    // its modifier bits and its key name; the text is printed to name a failing case.
    EXPECT_EQ(parsed, c.expected) << c.text;
    // Only a parsed shortcut has an accelerator to check.
    if (parsed) {
      EXPECT_EQ(platform::accelerator_text(*parsed), c.accelerator) << c.text;
    }
  }
  // Case, modifier order and the alias "ctrl" make no difference once parsed.
  EXPECT_EQ(platform::parse_shortcut("Control+Alt+Space"), platform::parse_shortcut("alt+ctrl+SPACE"));
  // One extra modifier bit is enough to make two shortcuts unequal.
  EXPECT_NE(platform::parse_shortcut("Control+Alt+Space"), platform::parse_shortcut("Control+Alt+Shift+Space"));
}

TEST(Shortcuts, TheQuickAskTextComesFromTheVariableOnlyWhenItParses) {
  struct Case {
    const char* value;  // null: not set
    const char* quick_ask;
  } cases[] = {
      {nullptr, "Control+Alt+Space"},
      {"Super+Shift+Q", "Super+Shift+Q"},
      {"alt+ctrl+k", "alt+ctrl+k"},  // kept unchanged
      {"not a shortcut", "Control+Alt+Space"},
      {"", "Control+Alt+Space"},
      {"Control+\xff", "Control+Alt+Space"},  // not valid Unicode
  };
  for (const auto& c : cases) {
    // The third argument 1 overwrites the value the previous case left; a null value removes the
    // variable instead.
    if (c.value) ::setenv("QUVO_QUICK_ASK_HOTKEY", c.value, 1);
    else ::unsetenv("QUVO_QUICK_ASK_HOTKEY");
    // read_hotkeys returns two texts, the Quick Ask one first.
    const auto [quick, open] = read_hotkeys();
    // A value that parses is returned as written, not normalised; any other value, set or not,
    // gives "Control+Alt+Space".
    EXPECT_EQ(quick, c.quick_ask) << (c.value ? c.value : "(unset)");
    // The second text is the same in every case, so the variable never changes it.
    EXPECT_EQ(open, "Control+Alt+Shift+Space");
  }
  ::unsetenv("QUVO_QUICK_ASK_HOTKEY");
}

}  // namespace
}  // namespace quvo
