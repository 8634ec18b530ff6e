// The nuts move of the block coordinates: the gradient of its target (the
// smooth likelihood's reverse pass, the curves' chain rule and the priors)
// against finite differences of the target itself, and a chain whose
// scores stay those of its state after nuts moves.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "model.h"
#include "nuts_move.h"
#include "r_harness.h"
#include "sampler.h"
#include "simulated_chain.h"

namespace {

using namespace mirvo_core;

// The smooth likelihood on a small chain: 120 observations, 10 nodes, 41
// grid points, two covariates.
SimulatedChain smooth_chain(BaseKind kind, unsigned seed) {
  Base base;
  base.kind = kind;
  base.lam[0] = -0.15;  // tail weights, for the lambda base
  base.lam[1] = 0.05;
  base.dof = 4;
  base.smooth = true;
  ChainShape shape;
  shape.nobs = 120;
  shape.ngrid = 41;
  shape.ps = {0, 0.1, 0.5, 0.9, 1};
  return SimulatedChain(base, 2, seed, shape);
}

}  // namespace

TEST(NutsMove, TargetGradientMatchesFiniteDifferences) {
  unsigned seed = 3;
  for (BaseKind kind : {BaseKind::logistic, BaseKind::normal, BaseKind::cauchy, BaseKind::laplace,
                        BaseKind::lambda}) {
    SimulatedChain sc = smooth_chain(kind, seed++);
    BlockTarget target(*sc.chain);
    const int d = target.dim();
    std::vector<double> phi(d), grad(d), scratch(d);
    sc.chain->block_state(phi.data());
    const double lp = target.log_density(phi.data(), grad.data());
    ASSERT_TRUE(std::isfinite(lp));
    const double h = 1e-6;
    for (int i = 0; i < d; i++) {
      std::vector<double> up = phi, down = phi;
      up[i] += h;
      down[i] -= h;
      const double fd = (target.log_density(up.data(), scratch.data()) -
                         target.log_density(down.data(), scratch.data())) / (2 * h);
      EXPECT_NEAR(grad[i], fd, 1e-4 * (1 + std::fabs(fd)))
          << base_info(kind).name << " coordinate " << i;
    }
  }
}

TEST(NutsMove, ChainScoresStayThoseOfItsState) {
  SimulatedChain sc = smooth_chain(BaseKind::logistic, 11);
  SweepPlan plan;
  for (int &c : plan.count) c = 0;
  plan.count[kBandwidthStep] = 1;
  plan.count[kDirectionStep] = 1;
  plan.count[kNutsStep] = 1;
  Tuning t;
  for (int k = 0; k < kMoveCount; k++) t.scale[k] = kMoves[k].scale;
  rtest::set_seed(2);
  GetRNGstate();
  {
    NutsMove move(*sc.chain, 30, true);
    Counts c;
    std::vector<double> first(sc.chain->block_dim()), now(first.size());
    sc.chain->block_state(first.data());
    for (int m = 0; m < 40; m++) sc.chain->sweep(t, plan, nullptr, c, 0);
    move.end_burn_in();
    sc.chain->block_state(now.data());
    EXPECT_NE(first, now);
    EXPECT_EQ(c.attempts[kNutsMove], 40);
    EXPECT_GT(c.accepted[kNutsMove] / 40, 0.5);  // the mean acceptance statistic
    EXPECT_GT(move.sampler().step_size(), 0);
    const double lp = sc.chain->logpost(), ll = sc.chain->loglik();
    sc.chain->score_start();
    EXPECT_EQ(lp, sc.chain->logpost());
    EXPECT_EQ(ll, sc.chain->loglik());
  }
  PutRNGstate();
}
