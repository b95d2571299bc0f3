/*
 * Builds length-prefixed frames and the level payload they can carry, and measures the loudness of
 * raw PCM. Both builders write integers through put_u32_le, so the bytes do not depend on the
 * host's byte order.
 */
#include "echotap/frame.h"

#include <cmath>
#include <cstring>

namespace echotap {

namespace {
void put_u32_le(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> encode_frame(OutputFrameKind kind, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<uint8_t>(kind));
  // The length covers the payload alone: 300 bytes give 2C 01 00 00.
  put_u32_le(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> levels_payload(float input_level, float playback_level) {
  std::vector<uint8_t> out;
  out.reserve(8);
  for (float level : {input_level, playback_level}) {
    uint32_t bits;
    // Sends the float's bit pattern, not a converted integer: 1.0 becomes 00 00 80 3F.
    std::memcpy(&bits, &level, sizeof bits);
    put_u32_le(out, bits);
  }
  return out;
}

float rms(std::span<const uint8_t> data) {
  const size_t n = data.size() / 2;
  if (n == 0) return 0.0f;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const auto sample = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) |
                                             (static_cast<uint16_t>(data[2 * i + 1]) << 8));
    // Maps -32768 to exactly -1 and 32767 to just below 1.
    const double scaled = static_cast<double>(sample) / 32768.0;
    sum += scaled * scaled;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

}  // namespace echotap
