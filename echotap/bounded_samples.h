#pragma once
// A queue of audio samples that keeps at most a fixed number: when more
// arrive than fit, the oldest go first (as the platform engine drops buffers
// that nobody takes), and the dropped samples are counted.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

namespace echotap {

class BoundedSamples {
 public:
  explicit BoundedSamples(size_t capacity) : capacity_(capacity) {}

  void append(std::span<const float> samples);
  size_t size() const { return samples_.size(); }
  // Moves the oldest `count` samples (at most what is held) to `out`.
  void take(size_t count, float* out);
  void clear() { samples_.clear(); }
  uint64_t dropped() const { return dropped_; }

 private:
  size_t capacity_;
  std::deque<float> samples_;
  uint64_t dropped_ = 0;
};

// The diagnostic for what the capture side dropped while its reader was held up.
std::string dropped_samples_diagnostic(uint64_t capture, uint64_t reference);

}  // namespace echotap
