/*
 * Feeds samples one at a time into a MovingAverage and checks its mean and its filled flag just
 * before, at and just after the point where the window fills.
 */
#include "zuraradi/zuvo/debuglets/java/moving_average.h"

#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

constexpr int kWindow = 32;

TEST_CASE("MovingAverage fills after its window and averages the last window samples") {
  MovingAverage average(kWindow);
  EXPECT_EQ(average.Average(), 0);
  EXPECT_FALSE(average.IsFilled());
  for (int i = 0; i < kWindow - 1; ++i) average.Add(1000);
  EXPECT_FALSE(average.IsFilled());
  // A partly filled window divides by the samples present: 31000 / 31.
  EXPECT_EQ(average.Average(), 1000);
  average.Add(1000);
  EXPECT(average.IsFilled());
  // The oldest 1000 leaves: (31 * 1000 + 33000) / 32.
  average.Add(33000);
  EXPECT(average.IsFilled());
  EXPECT_EQ(average.Average(), 2000);
}

TEST_CASE("MovingAverage truncates the mean") {
  MovingAverage average(3);
  for (int64_t sample : {1, 2, 2}) average.Add(sample);
  EXPECT_EQ(average.Average(), 1);  // 5 / 3
  average.Add(7);  // 2, 2, 7
  // 11 / 3, truncated.
  EXPECT_EQ(average.Average(), 3);
}

}  // namespace
}  // namespace zuraradi::zuvo
