/*
 * Checks the invoke key from two sides: the Z85 encoder against a known vector and a bad length,
 * and the drawn key for size, alphabet and freshness.
 */
#include <gtest/gtest.h>

#include "main/shell_entry_invoke_key.h"

namespace wendle {
namespace {

TEST(InvokeKey, Z85KnownVectorAndLengthRule) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello).value(), "HelloWorld");
  // Z85 turns every 4 bytes into 5 characters, so 3 bytes have no encoding, while the 8 above give
  // 10.
  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_FALSE(z85_encode(three).has_value());
}

TEST(InvokeKey, DrawsTwentyZ85CharactersFreshEachTime) {
  auto first = draw_invoke_key();
  auto second = draw_invoke_key();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 20u);
  EXPECT_NE(*first, *second);
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  EXPECT_EQ(first->find_first_not_of(alphabet), std::string::npos);
}

}  // namespace
}  // namespace wendle
