#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace echotap {

enum class OutputFrameKind : uint8_t {
  audio = 1,
  levels = 2,
  ready = 3,
  error = 4,
  diagnostic = 5,
};

// Kind, payload length as unsigned 32-bit little-endian, payload.
std::vector<uint8_t> encode_frame(OutputFrameKind kind, std::span<const uint8_t> payload);

std::vector<uint8_t> levels_payload(float input_level, float playback_level);

inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Root mean square of signed 16-bit little-endian samples scaled to [-1, 1];
// a trailing odd byte is ignored.
float rms(std::span<const uint8_t> data);

}  // namespace echotap
