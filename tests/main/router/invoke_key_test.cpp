/*
 * Checks that draw_invoke_key gives a new key at each call, made of 16 bytes; Z85 writes 4 bytes
 * as 5 characters, hence 20.
 */
#include <gtest/gtest.h>

#include "core/z85.h"
#include "main/shell_entry_invoke_key.h"

namespace wendle {
namespace {

TEST(InvokeKey, SixteenFreshBytesAsTwentyZ85Characters) {
  auto first = draw_invoke_key();
  auto second = draw_invoke_key();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 20u);
  EXPECT_NE(*first, *second);
  auto bytes = core::z85_decode(*first);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16u);
}

}  // namespace
}  // namespace wendle
