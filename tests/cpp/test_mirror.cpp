// The mirror map of the extended model (negate the direction, swap the
// scales and the node values at a = 0 and a = 1) leaves the log posterior
// unchanged, is its own inverse bit for bit, and leaves the quantile
// planes the block move may walk on where they are.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "model.h"
#include "sampler.h"
#include "simulated_chain.h"

namespace {

using namespace mirvo_core;

using MirrorChain = SimulatedChain;

Base make(BaseKind k, double l0 = 0, double l1 = 0) {
  Base b;
  b.kind = k;
  b.dof = 4;
  b.lam[0] = l0;
  b.lam[1] = l1;
  return b;
}

}  // namespace

TEST(Mirror, LeavesTheLogPosteriorAndThePlanesUnchanged) {
  const Base bases[] = {make(BaseKind::logistic), make(BaseKind::normal),
                        make(BaseKind::student), make(BaseKind::lambda, -0.2, -0.05),
                        make(BaseKind::lambda, 0.1, -0.3), make(BaseKind::cauchy_clamped)};
  unsigned seed = 1;
  for (const Base &base : bases)
    for (int nvar : {2, 3}) {
      MirrorChain c(base, nvar, seed++);
      Chain &ch = *c.chain;
      ASSERT_TRUE(ch.set_half_space(c.proj.data()));
      const double lp = ch.logpost(), ll = ch.loglik();
      ASSERT_TRUE(std::isfinite(lp));
      const int lo = ch.pivot_grid_index(false), hi = ch.pivot_grid_index(true);
      std::vector<double> plane(ch.block_dim()), image(ch.block_dim());
      for (int g : {lo, hi}) {
        ch.pivot_state(g, plane.data());
        const std::vector<double> omega = c.omega, proj = c.proj;
        const double s0 = ch.sigma0(), s1 = ch.sigma1();
        ASSERT_TRUE(ch.mirror());
        EXPECT_NEAR(lp, ch.logpost(), 1e-9 * std::fabs(lp)) << "base " << int(base.kind);
        EXPECT_NEAR(ll, ch.loglik(), 1e-9 * std::fabs(ll));
        EXPECT_EQ(s1, ch.sigma0());
        EXPECT_EQ(s0, ch.sigma1());
        for (int k = 0; k < nvar; k++) EXPECT_EQ(-proj[k], c.proj[k]);
        for (int j = 0; j < 9; j++) EXPECT_EQ(omega[j + 9], c.omega[j]);
        // the intercept and coefficients of the plane at the level
        ch.pivot_state(g, image.data());
        for (int i = c.nnode; i < c.nnode + 1 + nvar; i++)
          EXPECT_NEAR(plane[i], image[i], 1e-9 * (1 + std::fabs(plane[i]))) << i;
        // T is an involution: the same state, the same bits
        ASSERT_TRUE(ch.mirror());
        EXPECT_EQ(lp, ch.logpost());
        EXPECT_EQ(omega, c.omega);
        EXPECT_EQ(proj, c.proj);
        EXPECT_EQ(s0, ch.sigma0());
      }
    }
}

TEST(Mirror, NeedsAPartnerAtTheOtherEdgeForEveryNode) {
  MirrorChain c(make(BaseKind::logistic), 2, 7);
  c.anodes[8] = 0.3;  // (1, 0.3) and (1, 0.7) are partners
  c.anodes[17] = 0.7;
  EXPECT_TRUE(c.chain->set_half_space(c.proj.data()));
  c.anodes[17] = 0.6;  // now neither has one
  EXPECT_FALSE(c.chain->set_half_space(c.proj.data()));
  EXPECT_FALSE(c.chain->has_half_space());
}
