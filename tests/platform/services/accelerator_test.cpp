/*
 * Checks that shortcut text is read into one canonical form, or refused with an error that quotes
 * the offending part. Two tables drive the same parser: accepted texts are also parsed again from
 * their canonical form, which must give an equal accelerator, and refused texts must match their
 * message word for word.
 */
#include "platform/accelerator.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  const char* text;
  const char* canonical;
};

// Modifiers come out in the fixed order Control, Alt, Shift, Super, and aliases of one modifier
// merge, so "Alt + Option + F5" is "Alt+F5". A plus sign is also a key: "Control++" ends in it.
TEST(AcceleratorParse, AcceptsModifierAliasesAndKeyNames) {
  const Parsed cases[] = {
      {"CommandOrControl+Shift+K", "Control+Shift+K"},
      {"CmdOrCtrl+k", "Control+K"},
      {"  Alt + Option + F5 ", "Alt+F5"},
      {"Cmd+,", "Super+Comma"},
      {"Command+Q", "Super+Q"},
      {"meta+super+Space", "Super+Space"},
      {"Shift+Ctrl+Alt+Super+ArrowUp", "Control+Alt+Shift+Super+Up"},
      {"Control+Plus", "Control+Plus"},
      {"Control++", "Control+Plus"},
      {"+", "Plus"},
      {"F24", "F24"},
      {"ctrl+KeyA", "Control+A"},
      {"ctrl+Digit7", "Control+7"},
      {"Ctrl+Return", "Control+Enter"},
      {"Ctrl+Esc", "Control+Escape"},
      {"Ctrl+PageDown", "Control+PageDown"},
      {"Ctrl+`", "Control+Backquote"},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->text(), c.canonical) << c.text;
    // The canonical text reads back as the same accelerator.
    auto again = platform::parse_accelerator(parsed->text());
    ASSERT_TRUE(again) << parsed->text();
    EXPECT_EQ(*again, *parsed);
  }
}

struct Refused {
  const char* text;
  const char* error;
};

// "Ctrl++K" has an empty part because the second plus is not last. F0 and F25 lie just outside the
// function keys.
TEST(AcceleratorParse, RefusesMalformedTextWithReason) {
  const Refused cases[] = {
      {"", "Accelerator is empty"},
      {"   ", "Accelerator is empty"},
      {"Ctrl+", "Accelerator \"Ctrl+\" has an empty part"},
      {"Ctrl++K", "Accelerator \"Ctrl++K\" has an empty part"},
      {"Hyper+K", "Unknown modifier \"Hyper\" in accelerator \"Hyper+K\""},
      {"Ctrl+Blah", "Unknown key \"Blah\" in accelerator \"Ctrl+Blah\""},
      {"Ctrl+Shift", "Accelerator \"Ctrl+Shift\" must end with exactly one key"},
      {"K+L", "Accelerator \"K+L\" must end with exactly one key"},
      {"Ctrl+F25", "Unknown key \"F25\" in accelerator \"Ctrl+F25\""},
      {"Ctrl+F0", "Unknown key \"F0\" in accelerator \"Ctrl+F0\""},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parse_accelerator(c.text);
    ASSERT_FALSE(parsed) << c.text << " parsed as " << parsed->text();
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

}  // namespace
