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

// A sweep of the bandwidth, direction and nuts moves.
SweepPlan nuts_plan() {
  SweepPlan plan;
  for (int &c : plan.count) c = 0;
  plan.count[kBandwidthStep] = 1;
  plan.count[kDirectionStep] = 1;
  plan.count[kNutsStep] = 1;
  return plan;
}

Tuning default_tuning() {
  Tuning t;
  for (int k = 0; k < kMoveCount; k++) t.scale[k] = kMoves[k].scale;
  return t;
}

}  // namespace

// The target's coordinates: the block's, the tail weights on the logit
// scale of their range, and with a pivot level the intercept and
// coefficients of the quantile plane there.
TEST(NutsMove, TargetGradientMatchesFiniteDifferences) {
  unsigned seed = 3;
  for (BaseKind kind : {BaseKind::logistic, BaseKind::normal, BaseKind::cauchy, BaseKind::laplace,
                        BaseKind::lambda}) {
    SimulatedChain sc = smooth_chain(kind, seed++);
    for (int pivot : {-1, sc.chain->pivot_grid_index(false), sc.chain->pivot_grid_index(true)}) {
      BlockTarget target(*sc.chain, pivot);
      const int d = target.dim();
      std::vector<double> x(d), grad(d), scratch(d);
      target.coordinates(x.data());
      const double lp = target.log_density(x.data(), grad.data());
      ASSERT_TRUE(std::isfinite(lp));
      const double h = 1e-6;
      for (int i = 0; i < d; i++) {
        std::vector<double> up = x, down = x;
        up[i] += h;
        down[i] -= h;
        const double fd = (target.log_density(up.data(), scratch.data()) -
                           target.log_density(down.data(), scratch.data())) / (2 * h);
        EXPECT_NEAR(grad[i], fd, 1e-4 * (1 + std::fabs(fd)))
            << base_info(kind).name << " pivot " << pivot << " coordinate " << i;
      }
    }
  }
}

// The target at the chain's own coordinates is the chain's log posterior
// with the block's prior terms (and the log-Jacobian of the tail weights'
// coordinates), and setting the chain from them gives back its state.
TEST(NutsMove, TargetCoordinatesAreThoseOfTheChain) {
  SimulatedChain sc = smooth_chain(BaseKind::lambda, 21);
  for (int pivot : {-1, sc.chain->pivot_grid_index(false)}) {
    BlockTarget target(*sc.chain, pivot);
    const int d = target.dim();
    std::vector<double> x(d), grad(d), phi(d), back(d);
    sc.chain->block_state(phi.data());
    target.coordinates(x.data());
    const double *lam = static_cast<const Chain &>(*sc.chain).value(kTailParam);
    const double l0 = lam[0], l1 = lam[1];
    const double lp = target.log_density(x.data(), grad.data());
    double jac = 0;
    for (double l : {l0, l1})
      jac += std::log((l - kTailWeightMin) * (kTailWeightMax - l) / (kTailWeightMax - kTailWeightMin));
    EXPECT_NEAR(lp, sc.chain->logpost() + sc.chain->block_prior() + jac, 1e-8 * std::fabs(lp));
    sc.chain->block_state(back.data());
    for (int i = 0; i < d; i++) EXPECT_NEAR(back[i], phi[i], 1e-12 * (1 + std::fabs(phi[i]))) << i;
  }
}

TEST(NutsMove, ChainScoresStayThoseOfItsState) {
  SimulatedChain sc = smooth_chain(BaseKind::logistic, 11);
  const SweepPlan plan = nuts_plan();
  const Tuning t = default_tuning();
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

// A trajectory that starts from the last one's draw (no other move changed
// the chain) keeps its log density and gradient: the same draws as
// evaluating them again, with and without a pivot level and tail weights.
TEST(NutsMove, KeptGradientChangesNoBits) {
  for (BaseKind kind : {BaseKind::logistic, BaseKind::lambda}) {
    for (bool pivot : {false, true}) {
      std::vector<double> states[2];
      long long reused[2] = {0, 0};
      for (int reuse = 0; reuse < 2; reuse++) {
        SimulatedChain sc = smooth_chain(kind, 17);
        const SweepPlan plan = nuts_plan();
        const Tuning t = default_tuning();
        rtest::set_seed(6);
        GetRNGstate();
        {
          NutsMove move(*sc.chain, 20, true, pivot ? sc.chain->pivot_grid_index(false) : -1);
          move.set_reuse(reuse == 1);
          Counts c;
          std::vector<double> phi(sc.chain->block_dim());
          for (int m = 0; m < 40; m++) {
            if (m == 20) move.end_burn_in();
            sc.chain->sweep(t, plan, nullptr, c, 0);
            sc.chain->block_state(phi.data());
            states[reuse].insert(states[reuse].end(), phi.begin(), phi.end());
            states[reuse].push_back(sc.chain->logpost());
          }
          reused[reuse] = move.reused();
        }
        PutRNGstate();
      }
      EXPECT_EQ(reused[0], 0);
      EXPECT_GT(reused[1], 0) << base_info(kind).name;
      ASSERT_EQ(states[0].size(), states[1].size());
      for (size_t i = 0; i < states[0].size(); i++)
        ASSERT_TRUE(same_bits(states[0][i], states[1][i]))
            << base_info(kind).name << " pivot " << pivot << " value " << i;
    }
  }
}
