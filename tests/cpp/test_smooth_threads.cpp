// The smooth likelihood's gradient on threads: the same bits on one thread
// and on three, for the gradient of a pass over several blocks of
// observations and for the draws of nuts moves that follow it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "curves.h"
#include "likelihood.h"
#include "model.h"
#include "nuts_move.h"
#include "four_node_curves.h"
#include "options_guard.h"
#include "projection.h"
#include "r_harness.h"
#include "sampler.h"
#include "simulated_chain.h"
#include "smooth.h"

namespace {

using namespace mirvo_core;

// Compares bytes, so 0.0 and -0.0 differ and two NaNs with equal bits match, the reverse of ==.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every entry of two gradients, bit for bit.
void expect_same(const SmoothGradient &a, const SmoothGradient &b, const std::string &at) {
  // A failed ASSERT below returns from this function, not from the calling test. The length of q
  // also bounds G, and that of p0x bounds px, so those vectors must be at least as long.
  EXPECT_TRUE(same(a.mu0, b.mu0)) << at;
  for (int j = 0; j < 2; j++) {
    EXPECT_TRUE(same(a.log_sigma[j], b.log_sigma[j])) << at;
    EXPECT_TRUE(same(a.lam[j], b.lam[j])) << at;
    ASSERT_EQ(a.q[j].size(), b.q[j].size()) << at;
    for (size_t g = 0; g < a.q[j].size(); g++) {
      EXPECT_TRUE(same(a.q[j][g], b.q[j][g])) << at << " q " << j << " " << g;
      EXPECT_TRUE(same(a.G[j][g], b.G[j][g])) << at << " G " << j << " " << g;
    }
  }
  ASSERT_EQ(a.p0x.size(), b.p0x.size()) << at;
  for (size_t n = 0; n < a.p0x.size(); n++) {
    // ASSERT stops at the first differing observation instead of printing up to 40,000 failures.
    ASSERT_TRUE(same(a.p0x[n], b.p0x[n])) << at << " p0x " << n;
    ASSERT_TRUE(same(a.px[n], b.px[n])) << at << " px " << n;
  }
}

// A smooth lambda-base chain of 40,000 observations (three blocks of the
// gradient), 10 nodes, 41 grid points, two covariates.
SimulatedChain large_chain(unsigned seed) {
  Base base;
  base.kind = BaseKind::lambda;
  base.lam[0] = -0.15;
  base.lam[1] = 0.05;
  base.smooth = true;
  ChainShape shape;
  shape.nobs = 40000;
  shape.ngrid = 41;
  shape.ps = {0, 0.1, 0.5, 0.9, 1};
  return SimulatedChain(base, 2, seed, shape);
}

}  // namespace

// A state of the smooth likelihood over nobs observations, one response
// each, drawn from the model: random curves of four nodes on 41 grid
// points, a lambda base.
struct LargeState {
  explicit LargeState(int nobs_)
      : nobs(nobs_), grid(probability_grid(41, 1.0 / 40)), c(2, 41, "curves"),
        bq(quantile_cache_size(41)) {
    m.nobs = nobs;
    m.nnode = 4;
    m.ngrid = 41;
    m.nvar = 1;
    m.incr = 1.0 / 40;
    m.lincr = std::log(m.incr);
    m.pgrid = grid.data();
    base.kind = BaseKind::lambda;
    base.lam[0] = -0.4;
    base.lam[1] = 0.2;
    base.smooth = true;
    m.base = base;
    const double xi[4] = {0.3, -0.5, 0.8, 0.1};
    four_node_curves(m, xi, c.get());
    mono = cache_quantiles(m, base, c.get(), bq.data());
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> u(0, 1);
    for (int n = 0; n < nobs; n++) {
      px.push_back(u(gen) - 0.5);
      p0x.push_back(u(gen) - 0.5);
      const double w0 = sigma0 * (0.5 - px[n]), w1 = sigma1 * (1 - (0.5 - px[n]));
      const SmoothObs o{m, base, bq.data(), c.get(), w0, w1};
      y.push_back(mu0 + p0x[n] + smooth_quantile(o, u(gen)));
      weight.push_back(0.5 + u(gen));
      cens.push_back(n % 7 == 0 ? 1 + n % 3 : 0);
      upper.push_back(y[n] + 0.1 + u(gen));
    }
    px.push_back(0);
    px.push_back(1);
  }

  // The null after y stands where State passes its offsets: here observation n has exactly one
  // response, y[n]. The pointers refer to this state, which must outlive the result.
  LikInput input(bool weighted, bool censored) const {
    return {m,         base,       y.data(),  nullptr,  nobs,
            mu0,       sigma0,     sigma1,    px.data(), p0x.data(),
            c.get(),   bq.data(),  mono,      nullptr,  censored ? cens.data() : nullptr,
            censored ? upper.data() : nullptr, weighted ? weight.data() : nullptr};
  }

  int nobs;
  std::vector<double> grid;
  Model m;
  Base base;
  Mat c;
  std::vector<double> bq;
  bool mono = false;
  double mu0 = 0.2, sigma0 = 1.3, sigma1 = 0.6;
  std::vector<double> px, p0x, y, weight, upper;
  std::vector<int> cens;
};

// 40,000 observations: three blocks of the gradient's sums.
TEST(SmoothThreads, GradientIsTheSameBitsOnOneAndThreeThreads) {
  OptionsGuard guard;
  const LargeState s(40000);
  for (int variant = 0; variant < 3; variant++) {
    const LikInput in = s.input(variant > 0, variant > 1);
    const std::string at = "variant " + std::to_string(variant);
    SmoothGradient one, three;
    guard.set({true, true, true, 1});
    const double l1 = smooth_gradient(in, &one);
    guard.set({true, true, true, 3});
    const double l3 = smooth_gradient(in, &three);
    ASSERT_TRUE(std::isfinite(l1)) << at;
    EXPECT_TRUE(same(l1, l3)) << at;
    guard.set({true, true, true, 1});
    // the blocks' values added in block order: the pass's running sum to
    // rounding (bit for bit within one block: the test below)
    const double l = likelihood(in, 0);
    EXPECT_NEAR(l, l1, 1e-12 * std::fabs(l)) << at;
    expect_same(one, three, at);
  }
}

// The proper inner cells scored side by side and the stored cells checked
// first (from none, then from the last pass's) give the bits of the cells
// scored one at a time and searched afresh.
TEST(SmoothThreads, GradientIsTheSameBitsWithCellsSideBySideAndStoredCells) {
  OptionsGuard guard;
  const LargeState s(40000);
  for (int variant = 0; variant < 3; variant++) {
    for (const int threads : {1, 3}) {
      LikInput in = s.input(variant > 0, variant > 1);
      const std::string at =
          "variant " + std::to_string(variant) + ", " + std::to_string(threads) + " threads";
      guard.set({true, true, true, threads, true, true, false});
      SmoothGradient alone;
      const double l0 = smooth_gradient(in, &alone);
      ASSERT_TRUE(std::isfinite(l0)) << at;
      guard.set({true, true, true, threads});
      std::vector<int> hint(s.nobs, 0);
      for (const bool stored : {false, true}) {
        in.hint = stored ? hint.data() : nullptr;
        for (int pass = 0; pass < 2; pass++) {
          SmoothGradient side;
          const double l = smooth_gradient(in, &side);
          EXPECT_TRUE(same(l0, l)) << at << ", pass " << pass;
          expect_same(alone, side, at);
        }
      }
    }
  }
}

namespace {

// The gradient of observations n .. n + 1 alone (one response each).
LikInput one_observation(const LikInput &in, int n) {
  LikInput o = in;
  o.y += n;
  o.nobs = 1;
  o.px += n;
  o.p0x += n;
  if (o.cens) o.cens += n;
  if (o.upper) o.upper += n;
  if (o.weight) o.weight += n;
  return o;
}

// Every sum of a gradient as one list: mu0, log sigma, tail weights, then
// q and G of both curves.
std::vector<double> sums_of(const SmoothGradient &g) {
  std::vector<double> v = {g.mu0, g.log_sigma[0], g.log_sigma[1], g.lam[0], g.lam[1]};
  for (int j = 0; j < 2; j++) {
    v.insert(v.end(), g.q[j].begin(), g.q[j].end());
    v.insert(v.end(), g.G[j].begin(), g.G[j].end());
  }
  return v;
}

// Observations in one block, one past it, several blocks and an odd last
// one; each plain, weighted, and weighted with censored responses.
const int kBlockCases[] = {kGradientBlock, kGradientBlock + 1, 5 * kGradientBlock + 77};

}  // namespace

TEST(SmoothThreads, GradientOverFixedBlocksIsTheSameBitsOnOneToSevenThreadsAndInRounds) {
  OptionsGuard guard;
  for (int nobs : kBlockCases) {
    const LargeState s(nobs);
    for (int variant = 0; variant < 3; variant++) {
      const LikInput in = s.input(variant > 0, variant > 1);
      const std::string at = std::to_string(nobs) + " variant " + std::to_string(variant);
      guard.set({true, true, true, 1});
      SmoothGradient one;
      const double l1 = smooth_gradient(in, &one);
      ASSERT_TRUE(std::isfinite(l1)) << at;
      if (nobs <= kGradientBlock) {
        EXPECT_TRUE(same(l1, likelihood(in, 0))) << at;
      }
      // and in rounds of one block, two, or all of them
      for (int t = 1; t <= 7; t++)
        for (const int round : {1, 2, kGradientRound}) {
          guard.set({true, true, true, t});
          SmoothGradient many;
          const std::string where =
              at + " threads " + std::to_string(t) + " round " + std::to_string(round);
          EXPECT_TRUE(same(l1, smooth_gradient(in, &many, round))) << where;
          expect_same(one, many, where);
        }
    }
  }
}

// The sums over blocks against one running sum over the observations
// (each observation's gradient on its own, added in observation order):
// the per-observation entries bit for bit, the sums to rounding of the
// sum of their terms' sizes, the value to rounding of the running sum of
// the likelihood pass.
TEST(SmoothThreads, GradientOverBlocksAgreesWithOneRunningSum) {
  OptionsGuard guard;
  guard.set({true, true, true, 1});
  for (int nobs : kBlockCases) {
    const LargeState s(nobs);
    for (int variant = 0; variant < 3; variant++) {
      const LikInput in = s.input(variant > 0, variant > 1);
      const std::string at = std::to_string(nobs) + " variant " + std::to_string(variant);
      SmoothGradient blocks;
      const double value = smooth_gradient(in, &blocks);
      const std::vector<double> got = sums_of(blocks);
      std::vector<double> sum(got.size(), 0.0), size(got.size(), 0.0);
      double loglik = 0;
      for (int n = 0; n < nobs; n++) {
        SmoothGradient g;
        loglik = smooth_gradient(one_observation(in, n), &g) + loglik;
        ASSERT_TRUE(same(blocks.p0x[n], g.p0x[0])) << at << " p0x " << n;
        ASSERT_TRUE(same(blocks.px[n], g.px[0])) << at << " px " << n;
        const std::vector<double> v = sums_of(g);
        for (size_t e = 0; e < v.size(); e++) {
          sum[e] = sum[e] + v[e];
          size[e] += std::fabs(v[e]);
        }
      }
      EXPECT_TRUE(same(loglik, likelihood(in, 0))) << at;
      EXPECT_NEAR(loglik, value, 1e-12 * std::fabs(loglik)) << at;
      for (size_t e = 0; e < got.size(); e++)
        EXPECT_NEAR(sum[e], got[e], 1e-12 * size[e] + 1e-300) << at << " sum " << e;
    }
  }
}

// With the covariates given, the gradient in the coefficients is summed
// block by block as the responses are scored: the bits of cross_obs over
// the per-observation entries of a pass without them, on one thread and
// on three, every other sum the same and no vector a response long kept.
TEST(SmoothThreads, GradientInTheCoefficientsIsCrossObsOfThePerObservationEntries) {
  OptionsGuard guard;
  for (int nobs : kBlockCases) {
    const LargeState s(nobs);
    std::mt19937 gen(nobs);
    std::normal_distribution<double> z;
    std::vector<double> cols[2];
    for (std::vector<double> &c : cols)
      for (int n = 0; n < nobs; n++) c.push_back(z(gen));
    double *x[2] = {cols[0].data(), cols[1].data()};
    for (int variant = 0; variant < 3; variant++) {
      const LikInput in = s.input(variant > 0, variant > 1);
      guard.set({true, true, true, 1});
      SmoothGradient entries;
      const double l0 = smooth_gradient(in, &entries);
      double want[2];
      cross_obs(x, entries.p0x.data(), 2, nobs, want);
      for (const int threads : {1, 3}) {
        const std::string at = std::to_string(nobs) + " variant " + std::to_string(variant) +
                               ", " + std::to_string(threads) + " threads";
        guard.set({true, true, true, threads});
        SmoothGradient folded;
        folded.x = x;
        folded.nvar = 2;
        EXPECT_TRUE(same(l0, smooth_gradient(in, &folded))) << at;
        ASSERT_EQ(folded.beta.size(), 2u) << at;
        for (int k = 0; k < 2; k++) EXPECT_TRUE(same(want[k], folded.beta[k])) << at << " " << k;
        EXPECT_TRUE(folded.p0x.empty() && folded.px.empty()) << at;
        const std::vector<double> a = sums_of(entries), b = sums_of(folded);
        ASSERT_EQ(a.size(), b.size()) << at;
        for (size_t e = 0; e < a.size(); e++) EXPECT_TRUE(same(a[e], b[e])) << at << " sum " << e;
      }
    }
  }
}

TEST(SmoothThreads, NutsDrawsAreTheSameBitsOnOneAndThreeThreads) {
  OptionsGuard guard;
  std::vector<double> states[2];
  for (int run = 0; run < 2; run++) {
    guard.set({true, true, true, run == 0 ? 1 : 3});
    // Chain, plan, tuning and seed are set up identically in both runs, leaving the thread count
    // as the one difference.
    SimulatedChain sc = large_chain(6);
    SweepPlan plan;
    // Zero counts switch the other moves off, so a sweep consists of the nuts step.
    for (int &c : plan.count) c = 0;
    plan.count[kNutsStep] = 1;
    Tuning t;
    for (int k = 0; k < kMoveCount; k++) t.scale[k] = kMoves[k].scale;
    // The seed must be set before GetRNGstate, which loads R's seed into the generator; the other
    // order would keep the earlier state.
    rtest::set_seed(3);
    GetRNGstate();
    {
      // The inner scope ends the life of move before PutRNGstate runs and before sc, whose chain
      // it was given, is destroyed.
      NutsMove move(*sc.chain, 10, true);
      Counts c;
      std::vector<double> phi(sc.chain->block_dim());
      for (int m = 0; m < 3; m++) {
        sc.chain->sweep(t, plan, nullptr, c, 0);
        sc.chain->block_state(phi.data());
        states[run].insert(states[run].end(), phi.begin(), phi.end());
      }
      // The run's record is now three block states of length d followed by the log-likelihood, 3d
      // + 1 numbers in all.
      states[run].push_back(sc.chain->loglik());
    }
    PutRNGstate();
  }
  ASSERT_EQ(states[0].size(), states[1].size());
  // the moves moved the chain
  const size_t d = (states[0].size() - 1) / 3;
  // Compares the first draw with the third: without this, the bitwise check below could pass on a
  // chain that stood still.
  EXPECT_NE(std::vector<double>(states[0].begin(), states[0].begin() + d),
            std::vector<double>(states[0].begin() + 2 * d, states[0].begin() + 3 * d));
  for (size_t i = 0; i < states[0].size(); i++)
    EXPECT_TRUE(same(states[0][i], states[1][i])) << i;
}
