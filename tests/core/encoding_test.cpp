/*
 * Holds the boot id, SipHash-1-3 and Z85 functions to known vectors, then to the edges of their
 * input: block boundaries for the hash, the smallest and largest group for Z85, and malformed
 * text. Each test stands alone and works on values it builds itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/siphash.h"
#include "core/z85.h"

namespace {

TEST(BootId, KnownVectorForZeroToken) { EXPECT_EQ(core::boot_id_hex(std::string(64, '0')), "6f5904ded45b0d2c"); }

TEST(BootId, IsSixteenLowerHexDigitsAndHidesTheToken) {
  const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const auto id = core::boot_id_hex(token);
  ASSERT_EQ(id.size(), 16u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  // The id may not simply be a slice of the token.
  EXPECT_EQ(token.find(id), std::string::npos);
  // The token ends in "f"; changing just that digit to "0" must change the id, so the last
  // character counts too.
  EXPECT_NE(id, core::boot_id_hex(token.substr(0, 63) + "0"));
}

// Reference values from an independent SipHash-1-3 (keys zero) over the
// bytes 0, 1, ..., n-1: every tail length and the block boundaries.
TEST(SipHash13, MatchesReferenceOverBlockBoundaries) {
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  // SipHash reads blocks of 8 bytes: length 7 is all tail, 8 is one block with no tail, 9 is one
  // block and one byte, and 63 is seven blocks and seven bytes.
  const Case cases[] = {
      {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {17, 0x4883c49a2c009c1dULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (const auto& c : cases) {
    std::string data;
    for (std::size_t i = 0; i < c.length; ++i) data.push_back(static_cast<char>(i));
    EXPECT_EQ(core::siphash13_64(0, 0, data), c.expected) << "length " << c.length;
  }
}

TEST(SipHash13, KeysAndWidthChangeTheOutput) {
  const std::string data = "keelwork";
  EXPECT_NE(core::siphash13_64(0, 0, data), core::siphash13_64(1, 0, data));
  EXPECT_NE(core::siphash13_64(0, 0, data), core::siphash13_64(0, 1, data));
  const auto wide = core::siphash13_128(0, 0, data);
  std::uint64_t low = 0;
  // Joins the first eight bytes with wide[0] lowest. The 64-bit result must not be just that half
  // of the 128-bit one.
  for (int i = 0; i < 8; ++i) low |= static_cast<std::uint64_t>(wide[i]) << (8 * i);
  EXPECT_NE(low, core::siphash13_64(0, 0, data));
  EXPECT_EQ(wide, core::siphash13_128(0, 0, data));
}

TEST(Z85, KnownVector) {
  // Z85 turns every 4 bytes into 5 characters, so these 8 bytes give 10.
  const std::vector<std::uint8_t> bytes = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  auto text = core::z85_encode(bytes);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "HelloWorld");
  auto back = core::z85_decode("HelloWorld");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
}

TEST(Z85, RoundTripsExtremeGroups) {
  const std::vector<std::uint8_t> bytes = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
  auto text = core::z85_encode(bytes);
  ASSERT_TRUE(text.has_value());
  // Twelve bytes are three groups, hence 15 characters. The zero group keeps its full width as
  // "00000", and the FF group is the largest value a group can hold.
  EXPECT_EQ(text->size(), 15u);
  EXPECT_EQ(text->substr(0, 5), "00000");
  EXPECT_EQ(core::z85_decode(*text).value(), bytes);
}

TEST(Z85, RefusesMalformedInput) {
  // Three bytes do not fill a group; the encoder refuses them and does not pad.
  EXPECT_FALSE(core::z85_encode(std::vector<std::uint8_t>{1, 2, 3}).has_value());
  // Wrong length, characters outside the alphabet, and "%nSc1", which would
  // be 2^32, one past the largest group.
  const char* bad_texts[] = {"HelloWorl", "Hell\"", "Hell ", "Hell~", "%nSc1"};
  // "HelloWorl" fails by its 9 characters. The other texts have a full 5, so only a character or
  // the group's value can be the reason.
  for (const char* t : bad_texts) EXPECT_FALSE(core::z85_decode(t).has_value()) << t;
  // One below the refused "%nSc1": this is 2^32 - 1, which must still decode, so the limit is
  // exact.
  EXPECT_EQ(core::z85_decode("%nSc0").value(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
