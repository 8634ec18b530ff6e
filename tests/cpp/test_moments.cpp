/*
 * Feeds five three-dimensional points to a running accumulator and checks its count, means and
 * undivided co-moments against sums taken directly over the same points.
 */
#include <gtest/gtest.h>

#include <vector>

#include "moments.h"

using mirvo_core::RunningMoments;

// Welford's running moments against the two-pass mean and co-moments, and
// a reset that starts a new window from nothing.
TEST(RunningMoments, MatchTwoPassMomentsAndResetToNothing) {
  const std::vector<std::vector<double>> xs = {
      {1.0, -2.0, 0.5}, {3.0, 0.0, 0.25}, {-1.0, 4.0, 2.0}, {2.5, 1.0, -1.0}, {0.0, 0.5, 0.0}};
  RunningMoments m(3);
  // The second round reuses the object just reset, so anything left from the first would show, for
  // instance as a count of 10 instead of 5.
  for (int round = 0; round < 2; round++) {
    for (const auto &x : xs) m.observe(x.data());
    ASSERT_EQ(m.count(), 5);
    std::vector<double> mean(3, 0.0);
    for (const auto &x : xs)
      for (int i = 0; i < 3; i++) mean[i] += x[i] / 5;
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(m.mean()[i], mean[i], 1e-14);
      for (int j = 0; j <= i; j++) {
        double s = 0;
        for (const auto &x : xs) s += (x[i] - mean[i]) * (x[j] - mean[j]);
        EXPECT_NEAR(m.comoment(i, j), s, 1e-12) << i << "," << j;
      }
    }
    m.reset();
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.mean()[1], 0.0);
    EXPECT_EQ(m.comoment(2, 1), 0.0);
  }
}
