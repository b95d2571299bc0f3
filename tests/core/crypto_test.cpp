/*
 * Holds the crypto helpers to fixed vectors and to input they must refuse: HMAC-SHA-256 with its
 * hex verifier, SHA-256, Base64 in both directions and random tokens. The tests share no state.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crypto, HmacKnownVector) {
  const std::string key(64, '0');
  const std::string msg(64, '1');
  const auto mac = core::hex_lower(core::hmac_sha256(key, msg));
  EXPECT_EQ(mac, "e5c32d11c50b90c58c276f12947153d6957f5e91bf1fb41151d576ce1c4d13a7");
  EXPECT_TRUE(core::hmac_sha256_verify_hex(key, msg, mac));
}

TEST(Crypto, HmacVerifyRefusesNearMisses) {
  const std::string key(64, '0');
  const std::string msg(64, '1');
  const std::string good = "e5c32d11c50b90c58c276f12947153d6957f5e91bf1fb41151d576ce1c4d13a7";
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string flipped = good;
  // Picking the new digit from the old one guarantees a real change; here the 0 at index 10
  // becomes 1.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // The uppercase text stands for the same bytes and is still refused, so callers must pass
  // lowercase hex. The others have one wrong digit, one too few, one too many, or none.
  for (const auto& bad : {upper, flipped, good.substr(1), good + "0", std::string()}) {
    EXPECT_FALSE(core::hmac_sha256_verify_hex(key, msg, bad)) << bad;
  }
}

TEST(Crypto, Sha256Empty) {
  EXPECT_EQ(core::hex_lower(core::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, Base64RoundTripAndErrors) {
  struct Case { std::string plain, encoded; };
  // One, two and three input bytes cover two, one and no padding signs.
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(core::base64_encode(c.plain), c.encoded);
    auto back = core::base64_decode(c.encoded);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // In turn: padding cut short, too much padding, a stray character after a full group, and data
  // after the padding.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg=="}) {
    EXPECT_FALSE(core::base64_decode(bad)) << bad;
  }
}

TEST(Crypto, RandomTokenIsLowerHex64) {
  auto a = core::random_token_hex();
  auto b = core::random_token_hex();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // 64 hex digits carry 256 bits, so two equal tokens by chance are practically impossible.
  EXPECT_NE(*a, *b);
}

}  // namespace
