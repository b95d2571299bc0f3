// Values put into page scripts stay values.
#include <gtest/gtest.h>

#include "platform/page_script.h"

using namespace platform;

// The slash of a closing tag is escaped so that an HTML parser finds no end of script, and JSON
// reads "\/" back as "/". The parse in the loop proves that escaping leaves the value unchanged.
TEST(PageScript, ValuesAreJsonThatCannotBreakOutOfTheirScript) {
  struct Case {
    nlohmann::json value;
    const char* expected;
  };
  const Case cases[] = {
      {"</script><script>alert(1)</script>", R"("<\/script><script>alert(1)<\/script>")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {"'); alert(1); ('", R"("'); alert(1); ('")"},
      {nlohmann::json{{"k", "a\"b"}}, R"({"k":"a\"b"})"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_value(c.value), c.expected);
    EXPECT_EQ(nlohmann::json::parse(script_value(c.value)), c.value);
  }
  // Kept out of the table because it does not round-trip: the invalid byte becomes U+FFFD.
  EXPECT_EQ(script_value(std::string("bad\xff")), "\"bad\xEF\xBF\xBD\"");
}

TEST(PageScript, CallsNameOnlyPlainFunctionPaths) {
  EXPECT_EQ(*script_call("window.__haloPos", {1.5, "x"}), R"(window.__haloPos(1.5,"x"))");
  EXPECT_EQ(*script_call("window.__setControls", {}), "window.__setControls()");
  // A bad name gives no script at all, rather than an escaped one.
  for (const char* bad : {"", "window.", "alert(1);window.f", "window['f']", "a..b", "1f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(script_call(bad, {1}));
  }
}
