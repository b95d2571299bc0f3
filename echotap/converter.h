#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "echotap/engine.h"
#include "echotap/result.h"

struct SpeexResamplerState_;

namespace echotap {

// Captured float audio to signed 16-bit mono at the target rate. The channel
// map picks the input channel for the one output channel; the resampler keeps
// its history from one buffer to the next.
class Converter {
 public:
  static Result<std::shared_ptr<Converter>> create(AudioFormat input, double output_rate);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  void set_channel_map(std::vector<int> map) { channel_map_ = std::move(map); }
  const std::vector<int>& channel_map() const { return channel_map_; }
  const AudioFormat& input_format() const { return input_; }

  // At most `capacity` output frames; empty when nothing came out.
  Result<std::vector<int16_t>> convert(const InputBuffer& buffer, uint32_t capacity);

  static uint32_t output_capacity(double output_rate, double input_rate, uint32_t frames);

 private:
  Converter(AudioFormat input, double output_rate, SpeexResamplerState_* resampler);
  AudioFormat input_;
  double output_rate_;
  SpeexResamplerState_* resampler_;
  std::vector<int> channel_map_{0};
  std::vector<float> mono_;
  std::vector<float> out_;
};

}  // namespace echotap
