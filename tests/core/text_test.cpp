/*
 * Checks two text helpers at their edges: parsing a decimal number into 32 bits and quoting a
 * string with escapes.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Text, DecimalU32AcceptsOnlyDigitsThatFit) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  };
  // An empty {} means no value. 4294967295 is the largest number 32 bits hold, so one more is
  // refused. A leading plus is accepted, but only with digits after it.
  const Case cases[] = {
      {"0", 0u},           {"42", 42u},      {"+7", 7u},      {"4294967295", 4294967295u},
      {"4294967296", {}},  {"", {}},         {"+", {}},       {"-1", {}},
      {" 1", {}},          {"1 ", {}},       {"12a", {}},     {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::parse_decimal_u32(c.text), c.want) << '"' << c.text << '"';
}

TEST(Text, DebugQuotedEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(core::debug_quoted("en"), "\"en\"");
  EXPECT_EQ(core::debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(core::debug_quoted("x\ny\tz\r"), "\"x\\ny\\tz\\r\"");
  EXPECT_EQ(core::debug_quoted(std::string("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
}

}  // namespace
