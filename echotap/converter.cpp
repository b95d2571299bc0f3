/*
 * Picks one channel out of interleaved float audio, resamples it with Speex and rounds it to
 * 16-bit samples. create() builds the resampler for one input format, and convert() then feeds it
 * buffer after buffer. The resampler state and the scratch vectors are reused between calls, so
 * calls on one converter must not overlap.
 */
#include "echotap/converter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

namespace echotap {

namespace {
constexpr int kResamplerQuality = 5;

// Speex takes its rates as integers here, so 44100.0 passes, while 44100.5, NaN and infinity are
// refused.
bool whole_rate(double rate) {
  return rate >= 1.0 && rate <= 1'000'000.0 && std::floor(rate) == rate;
}
}  // namespace

// From 48000 to 16000 Hz, 1024 frames give ceil(341.33) + 1 = 343; the spare frame leaves room for
// the phase carried over from earlier buffers.
uint32_t Converter::output_capacity(double output_rate, double input_rate, uint32_t frames) {
  return static_cast<uint32_t>(std::ceil(output_rate / input_rate * frames)) + 1;
}

Result<std::shared_ptr<Converter>> Converter::create(AudioFormat input, double output_rate) {
  if (input.channels == 0 || !whole_rate(input.sample_rate) || !whole_rate(output_rate)) {
    return fail("no converter for the input format");
  }
  int err = 0;
  SpeexResamplerState* resampler =
      speex_resampler_init(1, static_cast<spx_uint32_t>(input.sample_rate),
                           static_cast<spx_uint32_t>(output_rate), kResamplerQuality, &err);
  if (resampler == nullptr || err != RESAMPLER_ERR_SUCCESS) {
    if (resampler != nullptr) speex_resampler_destroy(resampler);
    return fail(speex_resampler_strerror(err));
  }
  // Leaves out the zeros of the filter's start-up delay, so output begins with captured sound.
  speex_resampler_skip_zeros(resampler);
  return std::shared_ptr<Converter>(new Converter(input, output_rate, resampler));
}

Converter::Converter(AudioFormat input, double output_rate, SpeexResamplerState_* resampler)
    : input_(input), output_rate_(output_rate), resampler_(resampler) {}

Converter::~Converter() { speex_resampler_destroy(resampler_); }

Result<std::vector<int16_t>> Converter::convert(const InputBuffer& buffer, uint32_t capacity) {
  if (buffer.format.channels != input_.channels || buffer.format.sample_rate != input_.sample_rate) {
    return fail("buffer format differs from the converter's input format");
  }
  const int channel = channel_map_.empty() ? 0 : channel_map_.front();
  if (channel < 0 || static_cast<uint32_t>(channel) >= input_.channels) {
    return fail("channel map out of range");
  }
  mono_.resize(buffer.frames);
  for (uint32_t i = 0; i < buffer.frames; ++i) {
    // With 2 channels and channel 1, frame 3 is at index 3 * 2 + 1 = 7.
    mono_[i] = buffer.samples[static_cast<size_t>(i) * input_.channels + channel];
  }
  out_.resize(capacity);
  spx_uint32_t in_len = buffer.frames;
  spx_uint32_t out_len = capacity;
  const int err = speex_resampler_process_float(resampler_, 0, mono_.data(), &in_len, out_.data(), &out_len);
  if (err != RESAMPLER_ERR_SUCCESS) return fail(speex_resampler_strerror(err));
  std::vector<int16_t> samples(out_len);
  for (spx_uint32_t i = 0; i < out_len; ++i) {
    // Clamping first keeps loud input from overflowing 16 bits: 1.2 becomes 32767 and -1.0 becomes
    // -32767.
    const float scaled = std::clamp(out_[i], -1.0f, 1.0f) * 32767.0f;
    samples[i] = static_cast<int16_t>(std::lround(scaled));
  }
  return samples;
}

}  // namespace echotap
