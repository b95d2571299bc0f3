/*
 * Wraps OpenSSL's digest, MAC and base64 calls and the system's random source in value-returning
 * functions. The MAC check and the random token are built from the smaller helpers here, both
 * through hex_lower. Decoding and random bytes report failure through Result; the hashes and
 * encoders return plain values.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The early return depends on the lengths alone, not on the contents.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool hmac_sha256_verify_hex(std::string_view key, std::string_view message, std::string_view mac_hex) {
  // Always 64 lower-case characters, so a MAC of another length or with upper-case digits compares
  // unequal.
  const auto expected = hex_lower(hmac_sha256(key, message));
  return constant_time_equal(expected, mac_hex);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0xaf becomes "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes: 3 bytes need 4, 4 bytes need 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock also writes a terminating zero after the text, which lands on the string's own
  // terminator.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  for (char c : text) {
    bool okc = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!okc) return fail("invalid base64 character");
  }
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // At most two '=' at the very end count as padding. "ab=c" gives pad 1, but the '=' is still
  // inside the first three characters, so it is refused.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return fail("invalid base64 padding");
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("invalid base64");
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" reports 3, and taking off the pad of 2
  // leaves the one real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    // getentropy refuses requests over 256 bytes, so 600 are fetched as 256, 256 and 88.
    std::size_t chunk = std::min<std::size_t>(256, n - done);
    if (getentropy(out.data() + done, chunk) != 0) return fail("getentropy failed: {}", std::strerror(errno));
    done += chunk;
  }
  return out;
}

Result<std::string> random_token_hex() {
  auto bytes = random_bytes(32);
  if (!bytes) return fail(bytes.error());
  return hex_lower(*bytes);
}

}  // namespace core
