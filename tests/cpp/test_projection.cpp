// The products of the covariate rows with a vector over the observations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "options_guard.h"
#include "projection.h"

namespace {

using namespace mirvo_core;

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// m rows of n covariates and a vector of n values, of mixed signs and sizes.
struct Rows {
  Rows(int m, int n) : data(m, std::vector<double>(n)), v(n) {
    std::mt19937 gen(5 + m + n);
    std::normal_distribution<double> z(0, 1);
    for (auto &row : data)
      for (double &a : row) a = z(gen) * std::exp(2 * z(gen));
    for (double &a : v) a = z(gen);
    for (auto &row : data) ptr.push_back(row.data());
  }
  std::vector<std::vector<double>> data;
  std::vector<double> v;
  std::vector<double *> ptr;
};

}  // namespace

// One observation, one block, one past it, several blocks and a short last
// one; one row and three.
TEST(Projection, CrossProductIsItsBlockedSumOnOneToSevenThreads) {
  OptionsGuard guard;
  for (int m : {1, 3}) {
    for (int n : {1, kCrossBlock, kCrossBlock + 1, 7 * kCrossBlock + 5}) {
      const Rows r(m, n);
      const std::string at = "m " + std::to_string(m) + " n " + std::to_string(n);
      // the order documented: each block from 0, the blocks in order
      std::vector<double> literal(m), running(m, 0.0), size(m, 0.0);
      for (int j = 0; j < m; j++) {
        for (int lo = 0; lo < n; lo += kCrossBlock) {
          double s = 0;
          for (int i = lo; i < std::min(n, lo + kCrossBlock); i++) s = s + r.data[j][i] * r.v[i];
          literal[j] = lo == 0 ? s : literal[j] + s;
        }
        for (int i = 0; i < n; i++) {
          running[j] = running[j] + r.data[j][i] * r.v[i];
          size[j] += std::fabs(r.data[j][i] * r.v[i]);
        }
      }
      for (int t = 1; t <= 7; t++) {
        guard.set({true, true, true, t});
        std::vector<double> out(m);
        cross_obs(const_cast<double **>(r.ptr.data()), r.v.data(), m, n, out.data());
        for (int j = 0; j < m; j++) {
          EXPECT_TRUE(same(literal[j], out[j])) << at << " threads " << t << " row " << j;
          if (n <= kCrossBlock) {
            EXPECT_TRUE(same(running[j], out[j])) << at << " row " << j;
          }
          EXPECT_NEAR(running[j], out[j], 1e-13 * size[j]) << at << " row " << j;
        }
      }
    }
  }
}

// The rescaled projections of one covariate (proj 1: the raw projections
// are the covariate) against a running pass over them, on one to seven
// threads: plain, with infinities, with NaN inside and NaN first (which
// the running pass keeps as both extremes); one chunk of the threaded
// pass and several, with a short last one.
TEST(Projection, RescaledProjectionsAreTheRunningPassOnOneToSevenThreads) {
  OptionsGuard guard;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const int n : {1, 5000, 3 * 16384 + 5, 100000}) {
    for (int variant = 0; variant < 4; variant++) {
      Rows r(1, n);
      std::vector<double> &x = r.data[0];
      if (variant == 1) x[n / 2] = inf, x[n - 1] = -inf;
      if (variant == 2) x[n / 3] = nan, x[n - 1] = nan;
      if (variant == 3) x[0] = nan;
      std::vector<double> want(x);
      want.resize(n + 2);
      double a = want[0], b = want[0];
      for (int i = 1; i < n; i++) {
        a = want[i] < a ? want[i] : a;
        b = want[i] > b ? want[i] : b;
      }
      const double mid = (a + b) * 0.5, wid = b - a;
      for (int i = 0; i < n; i++) want[i] = (want[i] - mid) / wid;
      want[n] = mid;
      want[n + 1] = wid;
      const double one = 1;
      for (int t = 1; t <= 7; t++) {
        guard.set({true, true, true, t});
        std::vector<double> px(n + 2, -7);
        projection(r.ptr.data(), &one, n, 1, px.data());
        const std::string at = "n " + std::to_string(n) + ", variant " +
                               std::to_string(variant) + ", " + std::to_string(t) + " threads";
        for (int i = 0; i < n + 2; i++) {
          const bool ok = same(want[i], px[i]) || (std::isnan(want[i]) && std::isnan(px[i]));
          ASSERT_TRUE(ok) << at << ", entry " << i;
        }
      }
    }
  }
}
