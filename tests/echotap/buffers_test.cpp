// The bounded sample queues of the PulseAudio engine's capture side.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "echotap/bounded_samples.h"

namespace echotap {
namespace {

std::vector<float> ramp(float first, size_t n) {
  std::vector<float> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(BoundedSamples, KeepsTheNewestAndCountsWhatItDropped) {
  BoundedSamples queue(8);
  queue.append(ramp(0, 5));
  EXPECT_EQ(queue.dropped(), 0u);
  queue.append(ramp(5, 5));  // 10 samples for 8 places: 0 and 1 go
  EXPECT_EQ(queue.size(), 8u);
  EXPECT_EQ(queue.dropped(), 2u);
  std::vector<float> out(3);
  queue.take(3, out.data());
  EXPECT_EQ(out, (std::vector<float>{2, 3, 4}));
  queue.append(ramp(100, 20));  // more than fits at once: only its last 8 stay
  EXPECT_EQ(queue.dropped(), 2u + 5u + 12u);
  out.resize(8);
  queue.take(8, out.data());
  EXPECT_EQ(out, ramp(112, 8));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedSamples, HeldUpCaptureStaysBounded) {
  // Ten minutes of 10 ms blocks while nothing takes them.
  BoundedSamples queue(32000);
  const auto block = ramp(0, 160);
  for (int i = 0; i < 60000; ++i) queue.append(block);
  EXPECT_EQ(queue.size(), 32000u);
  EXPECT_EQ(queue.dropped(), 60000u * 160u - 32000u);
  EXPECT_EQ(dropped_samples_diagnostic(9'568'000, 12),
            "capture-overflow: dropped 9568000 capture and 12 reference samples");
}

}  // namespace
}  // namespace echotap
