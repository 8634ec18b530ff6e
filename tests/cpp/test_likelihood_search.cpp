// The cells of many responses searched together: every term is the one the
// walk of the grid gives, bit for bit, on one thread and on three, from
// no guesses of the cells, right ones and wrong ones, for
// observations of one response and of many (beyond one group of the
// search), weights at the ends of the projection and weights so large that
// the search must leave the observation to the paths of one observation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "curves.h"
#include "likelihood.h"
#include "model.h"
#include "four_node_curves.h"
#include "options_guard.h"

namespace {

using namespace mirvo_core;

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

struct Case {
  const char *name;
  BaseKind kind;
  int ngrid;
  int maxrep;        // responses per observation: 1 .. maxrep
  double end_share;  // share of observations at an end of the projection
  double sigma0;     // 1e300: no search of the group for any observation
  bool unsorted = false;  // responses of an observation in no order (the walk
                          // still never goes back)
  bool smooth = false;    // the smooth likelihood's inner cells (scored side by
                          // side in the groups)
};

const Case kCases[] = {
    {"lambda, one response each", BaseKind::lambda, 401, 1, 0.0, 1.3},
    {"lambda, many responses", BaseKind::lambda, 101, 150, 0.1, 1.3},
    {"lambda, ends of the projection", BaseKind::lambda, 41, 3, 0.5, 1.3},
    {"lambda, weights beyond the search", BaseKind::lambda, 41, 3, 0.1, 1e300},
    {"clamped Cauchy, many responses", BaseKind::cauchy_clamped, 101, 100, 0.1, 1.3},
    {"Cauchy, ends of the projection", BaseKind::cauchy, 41, 5, 0.3, 1.3},
    {"two grid points", BaseKind::lambda, 2, 70, 0.1, 1.3},
    {"lambda, responses in no order", BaseKind::lambda, 41, 100, 0.1, 1.3, true},
    {"smooth lambda, one response each", BaseKind::lambda, 401, 1, 0.0, 1.3, false, true},
    {"smooth lambda, many responses", BaseKind::lambda, 101, 150, 0.1, 1.3, false, true},
    {"smooth lambda, few grid points", BaseKind::lambda, 5, 7, 0.3, 1.3, false, true},
};

// A state of random curves and responses around them: some on grid
// quantiles, some outside the grid, ties, and NaN last in a few
// observations.
struct State {
  State(const Case &c, unsigned seed)
      : grid(probability_grid(c.ngrid, 1.0 / (c.ngrid - 1))), q(2, c.ngrid, "curves"),
        bq(quantile_cache_size(c.ngrid)) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    m.nnode = 4;
    m.ngrid = c.ngrid;
    m.nvar = 1;
    m.incr = 1.0 / (c.ngrid - 1);
    m.lincr = std::log(m.incr);
    m.pgrid = grid.data();
    base.kind = c.kind;
    base.lam[0] = -0.3;
    base.lam[1] = 0.1;
    base.smooth = c.smooth;
    m.base = base;
    sigma0 = c.sigma0;
    const double xi[4] = {0.3, -0.5, 0.8, 0.1};
    four_node_curves(m, xi, q.get());
    mono = cache_quantiles(m, base, q.get(), bq.data());
    const int nobs = c.maxrep == 1 ? 3000 : 60;
    m.nobs = nobs;
    start.push_back(0);
    for (int n = 0; n < nobs; n++) {
      const double e = u(gen);
      px.push_back(e < c.end_share / 2 ? 0.5 : e < c.end_share ? -0.5 : u(gen) - 0.5);
      p0x.push_back(u(gen) - 0.5);
      const double w0 = sigma0 * (0.5 - px[n]), w1 = sigma1 * (1 - (0.5 - px[n]));
      const int len = 1 + static_cast<int>(gen() % c.maxrep);
      std::vector<double> ys;
      for (int j = 0; j < len; j++) {
        const double v = u(gen);
        const int g = static_cast<int>(gen() % c.ngrid);
        const double qg = w0 * bq[2 * g] + w1 * bq[2 * g + 1];
        const double r = v < 0.1 ? qg : v < 0.15 ? 1e12 : v < 0.2 ? -1e12
                         : v < 0.3 && !ys.empty() ? ys.back() - mu0 - p0x[n]
                                                  : qg + (u(gen) - 0.5);
        ys.push_back(r + mu0 + p0x[n]);
      }
      if (c.unsorted)
        std::shuffle(ys.begin(), ys.end(), gen);
      else
        std::sort(ys.begin(), ys.end());
      if (u(gen) < 0.02) ys.back() = std::numeric_limits<double>::quiet_NaN();
      y.insert(y.end(), ys.begin(), ys.end());
      start.push_back(static_cast<int>(y.size()));
    }
    px.push_back(0);
    px.push_back(1);
    hint.assign(y.size(), 0);
  }

  LikInput input(bool one_each) {
    return {m,         base,      y.data(),    one_each ? nullptr : start.data(),
            m.nobs,    mu0,       sigma0,      sigma1,
            px.data(), p0x.data(), q.get(),    bq.data(),
            mono,      hint.data()};
  }

  std::vector<double> grid;
  Model m;
  Base base;
  Mat q;
  std::vector<double> bq;
  bool mono = false;
  double mu0 = 0.2, sigma0 = 1.3, sigma1 = 0.6;
  std::vector<double> px, p0x, y;
  std::vector<int> start, hint;
};

}  // namespace

TEST(LikelihoodSearch, TermsAreTheWalksOnOneAndThreeThreads) {
  OptionsGuard guard;
  for (const Case &c : kCases) {
    for (unsigned seed = 1; seed <= 3; seed++) {
      State s(c, seed);
      const std::string at = std::string(c.name) + ", seed " + std::to_string(seed);
      ASSERT_TRUE(s.mono) << at;
      const LikInput in = s.input(c.maxrep == 1);
      const size_t total = s.y.size();
      // the walk from the first grid point, one response at a time
      guard.set({true, false, true, 1});
      std::vector<double> walk(total);
      likelihood_terms(in, walk.data());
      double walk_sum = 0;
      for (double t : walk) walk_sum = t + walk_sum;
      ASSERT_TRUE(same(walk_sum, likelihood(in, 0))) << at;
      guard.set({true, true, true, 1});
      std::vector<double> grouped(total);
      likelihood_terms(in, grouped.data());
      for (size_t i = 0; i < total; i++)
        ASSERT_TRUE(same(walk[i], grouped[i])) << at << ", response " << i;
      // again from the cells found, a third of them replaced by wrong
      // guesses, some beyond the grid
      std::mt19937 gen(seed);
      for (int &h : s.hint)
        if (gen() % 3 == 0) h = static_cast<int>(gen() % (c.ngrid + 10)) - 5;
      likelihood_terms(in, grouped.data());
      for (size_t i = 0; i < total; i++)
        ASSERT_TRUE(same(walk[i], grouped[i])) << at << ", guessed, response " << i;
      // part of the observations, from the middle of the data
      const int n0 = s.m.nobs / 3, n1 = 2 * s.m.nobs / 3;
      std::vector<double> part(total);
      likelihood_terms(in, part.data(), n0, n1);
      for (int i = 0; i < s.start[n1] - s.start[n0]; i++)
        ASSERT_TRUE(same(walk[s.start[n0] + i], part[i])) << at << ", part " << i;
      EXPECT_TRUE(same(walk_sum, likelihood(in, 0))) << at;
      guard.set({true, true, true, 3});
      std::vector<double> buffer(total);
      EXPECT_TRUE(same(walk_sum, likelihood(in, 0, buffer.data()))) << at << ", 3 threads";
    }
  }
}

// The cells of the gradient's pass: searched in groups where the search
// applies, the same as each response's own bisection (or walk), over all
// observations and over a part from the middle.
TEST(LikelihoodSearch, ResponseCellsAreTheBisections) {
  OptionsGuard guard;
  for (const Case &c : kCases) {
    for (unsigned seed = 1; seed <= 3; seed++) {
      State s(c, seed);
      const std::string at = std::string(c.name) + ", seed " + std::to_string(seed);
      const LikInput in = s.input(c.maxrep == 1);
      const size_t total = s.y.size();
      guard.set({true, false, true, 1});
      std::vector<int> alone(total, -1), grouped(total, -2);
      response_cells(in, alone.data());
      guard.set({true, true, true, 1});
      response_cells(in, grouped.data());
      for (size_t i = 0; i < total; i++)
        ASSERT_EQ(alone[i], grouped[i]) << at << ", response " << i;
      const int n0 = s.m.nobs / 3, n1 = 2 * s.m.nobs / 3;
      const int base = c.maxrep == 1 ? n0 : s.start[n0];
      const int count = (c.maxrep == 1 ? n1 : s.start[n1]) - base;
      std::vector<int> part(count, -3);
      response_cells(in, part.data(), nullptr, n0, n1);
      for (int i = 0; i < count; i++)
        ASSERT_EQ(alone[base + i], part[i]) << at << ", part " << i;
    }
  }
}
