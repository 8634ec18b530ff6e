// The adaptation rule of the burn-in: chunk sizes, and which scales move,
// by how much and within which bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "adapt.h"

namespace {
using namespace mirvo_core;

Tuning scales(double v) {
  Tuning t;
  for (int k = 0; k < kMoves; k++) scale_of(t, k) = v;
  return t;
}
}  // namespace

TEST(Adapt, ChunksAreATwentiethOfTheBurnInWithinLimits) {
  const int cases[][2] = {{1, 25}, {500, 25}, {520, 26}, {2000, 100}, {10000, 200}, {1000000, 200}};
  for (const auto &c : cases) EXPECT_EQ(c[1], adaptation_chunk(c[0])) << c[0];
}

TEST(Adapt, ScalesMoveOnlyOutsideTheAcceptanceBand) {
  Tuning t = scales(0.1);
  const double attempts[kMoves] = {100, 100, 100, 100, 100, 100, 100, 0};
  // rates 0.01 (shrink by exp(-0.87)), 0.15 and 0.5 (kept), 0.9 (grow,
  // capped), 0.1 (shrink by exp(-0.6)), 0.6 (grow by exp(0.9)), 0.3 (kept);
  // the last move was never attempted and keeps its scale
  const double accepted[kMoves] = {1, 15, 50, 90, 10, 60, 30, 0};
  adapt_scales(t, attempts, accepted);
  EXPECT_DOUBLE_EQ(0.1 * std::exp(-0.87), scale_of(t, 0));
  EXPECT_EQ(0.1, scale_of(t, 1));
  EXPECT_EQ(0.1, scale_of(t, 2));
  EXPECT_DOUBLE_EQ(0.1 * std::exp(1.2), scale_of(t, 3));
  EXPECT_DOUBLE_EQ(0.1 * std::exp(-0.6), scale_of(t, 4));
  EXPECT_DOUBLE_EQ(0.1 * std::exp(0.9), scale_of(t, 5));
  EXPECT_EQ(0.1, scale_of(t, 6));
  EXPECT_EQ(0.1, scale_of(t, 7));
}

TEST(Adapt, ScalesStayWithinTheirBounds) {
  Tuning low = scales(1e-9), high = scales(1e9);
  const double attempts[kMoves] = {10, 10, 10, 10, 10, 10, 10, 10};
  const double none[kMoves] = {0, 0, 0, 0, 0, 0, 0, 0};
  const double all[kMoves] = {10, 10, 10, 10, 10, 10, 10, 10};
  adapt_scales(low, attempts, none);
  adapt_scales(high, attempts, all);
  const double lower[kMoves] = {0.02, 0.02, 0.02, 1e-3, 1e-3, 1e-4, 1e-4, 1e-3};
  const double upper[kMoves] = {5, 1, 1, 5, 1, 2, 5, 2};
  for (int k = 0; k < kMoves; k++) {
    EXPECT_EQ(lower[k], scale_of(low, k)) << k;
    EXPECT_EQ(upper[k], scale_of(high, k)) << k;
  }
}
