/*
 * Trims from the front when full and hands samples out from that same front, so a reader gets the
 * newest audio in arrival order.
 */
#include "echotap/bounded_samples.h"

#include <algorithm>

#include <fmt/format.h>

namespace echotap {

void BoundedSamples::append(std::span<const float> samples) {
  // A chunk that fills the queue alone replaces it: with capacity 4, 3 held and 6 arriving, 3 + 2
  // = 5 samples count as dropped and the last 4 stay.
  if (samples.size() >= capacity_) {
    dropped_ += samples_.size() + (samples.size() - capacity_);
    samples_.assign(samples.end() - static_cast<std::ptrdiff_t>(capacity_), samples.end());
    return;
  }
  const size_t excess = samples_.size() + samples.size() > capacity_ ? samples_.size() + samples.size() - capacity_ : 0;
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(excess));
  dropped_ += excess;
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void BoundedSamples::take(size_t count, float* out) {
  count = std::min(count, samples_.size());
  std::copy_n(samples_.begin(), count, out);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::string dropped_samples_diagnostic(uint64_t capture, uint64_t reference) {
  return fmt::format("capture-overflow: dropped {} capture and {} reference samples", capture, reference);
}

}  // namespace echotap
