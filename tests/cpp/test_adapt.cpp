// The adaptation rule of the burn-in: chunk sizes, and which scales move,
// by how much and within which bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "adapt.h"

namespace {
using namespace mirvo_core;

Tuning scales(double v) {
  Tuning t;
  for (double &s : t.scale) s = v;
  return t;
}

// Counts with the given attempts and acceptances of the first moves.
Counts counts(std::initializer_list<double> attempts, std::initializer_list<double> accepted) {
  Counts c;
  int k = 0;
  for (double a : attempts) c.attempts[k++] = a;
  k = 0;
  for (double a : accepted) c.accepted[k++] = a;
  return c;
}
}  // namespace

TEST(Adapt, ChunksAreATwentiethOfTheBurnInWithinLimits) {
  const int cases[][2] = {{1, 25}, {500, 25}, {520, 26}, {2000, 100}, {10000, 200}, {1000000, 200}};
  for (const auto &c : cases) EXPECT_EQ(c[1], adaptation_chunk(c[0])) << c[0];
}

TEST(Adapt, ScalesMoveOnlyOutsideTheAcceptanceBand) {
  Tuning t = scales(0.1);
  // rates 0.01 (shrink by exp(-0.87)), 0.15 and 0.5 (kept), 0.9 (grow,
  // capped), 0.1 (shrink by exp(-0.6)), 0.6 (grow by exp(0.9)), 0.3 (kept);
  // the sigma move was never attempted and keeps its scale
  adapt_scales(t, counts({100, 100, 100, 100, 100, 100, 100, 0}, {1, 15, 50, 90, 10, 60, 30, 0}));
  EXPECT_DOUBLE_EQ(0.1 * std::exp(-0.87), t.scale[kNodeMove]);
  EXPECT_EQ(0.1, t.scale[kB2pMove]);
  EXPECT_EQ(0.1, t.scale[kB2aMove]);
  EXPECT_DOUBLE_EQ(0.1 * std::exp(1.2), t.scale[kProjMove]);
  EXPECT_DOUBLE_EQ(0.1 * std::exp(-0.6), t.scale[kRhoMove]);
  EXPECT_DOUBLE_EQ(0.1 * std::exp(0.9), t.scale[kMu0Move]);
  EXPECT_EQ(0.1, t.scale[kBetaMove]);
  EXPECT_EQ(0.1, t.scale[kSigmaMove]);
}

TEST(Adapt, ScalesStayWithinTheirBounds) {
  Tuning low = scales(1e-9), high = scales(1e9);
  Counts none, all;
  for (int k = 0; k < kMoveCount; k++) {
    none.attempts[k] = all.attempts[k] = all.accepted[k] = 10;
  }
  adapt_scales(low, none);
  adapt_scales(high, all);
  const struct {
    Move move;
    double lower, upper;
  } bounds[] = {{kNodeMove, 0.02, 5},   {kB2pMove, 0.02, 1},   {kB2aMove, 0.02, 1},
                {kProjMove, 1e-3, 5},   {kRhoMove, 1e-3, 1},   {kMu0Move, 1e-4, 2},
                {kBetaMove, 1e-4, 5},   {kSigmaMove, 1e-3, 2}, {kDirectionMove, 1e-3, 5}};
  for (const auto &b : bounds) {
    EXPECT_EQ(b.lower, low.scale[b.move]) << kMoves[b.move].name;
    EXPECT_EQ(b.upper, high.scale[b.move]) << kMoves[b.move].name;
  }
  // the block move scales itself: the rule leaves its slot alone
  EXPECT_EQ(1e-9, low.scale[kBlockMove]);
  EXPECT_EQ(1e9, high.scale[kBlockMove]);
}
