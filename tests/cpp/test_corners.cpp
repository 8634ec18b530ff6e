// The outer-cell density and level of the corner model against the
// two-curve one: with two corners they are the same, and with more the
// density integrates to the cell's probability and the level is tau.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "base.h"
#include "corners.h"

namespace {

using namespace mirvo_core;

Base make(BaseKind kind, double l0 = 0, double l1 = 0) {
  Base b;
  b.kind = kind;
  b.lam[0] = l0;
  b.lam[1] = l1;
  return b;
}

const double kLogIncr = std::log(0.01);

TEST(Corners, TailDensityOfTwoCornersIsTheTwoCurveOne) {
  for (const Base &b : {make(BaseKind::logistic), make(BaseKind::normal),
                        make(BaseKind::lambda, -0.4, 0.2), make(BaseKind::lambda, 0.5, 0.1)}) {
    const double v[2] = {0.7, 1.3}, k[2] = {0.4, 1.9};
    // residuals inside the cell: r = Q(tau) for levels tau below incr
    for (double logtau : {kLogIncr - 0.5, -8.0, -20.0}) {
      const double r = v[0] * lower_quantile(b, std::log(k[0]) + logtau) +
                       v[1] * lower_quantile(b, std::log(k[1]) + logtau);
      const double two = tail_log_density(b, r, v[0], v[1], k[0], k[1], kLogIncr);
      const double corner = corner_tail_log_density(b, r, v, k, 2, kLogIncr);
      EXPECT_NEAR(two, corner, 1e-8) << static_cast<int>(b.kind) << " log tau " << logtau;
    }
  }
}

TEST(Corners, TailDensityOfFourCornersCarriesTheCellsProbability) {
  // Q(tau) = sum_k v_k L(k_k tau) on (0, incr]: the density of r = Q(tau)
  // integrates to incr over (Q(0), Q(incr)], by the trapezoid rule on a
  // fine grid of tau, mapped to r.
  const Base b = make(BaseKind::logistic);
  const std::vector<double> v = {0.2, 0.5, 0.0, 1.1}, k = {0.3, 1.2, 0.8, 2.5};
  auto Q = [&](double logtau) {
    double q = 0;
    for (int j = 0; j < 4; j++)
      if (v[j] > 0) q += v[j] * lower_quantile(b, std::log(k[j]) + logtau);
    return q;
  };
  double total = 0, r_prev = Q(kLogIncr - 40), f_prev = 0;
  f_prev = std::exp(corner_tail_log_density(b, r_prev, v.data(), k.data(), 4, kLogIncr));
  const int n = 20000;
  for (int i = 1; i <= n; i++) {
    const double lt = kLogIncr - 40 + 40.0 * i / n;
    const double r = Q(lt);
    const double f = std::exp(corner_tail_log_density(b, r, v.data(), k.data(), 4, kLogIncr));
    total += 0.5 * (f + f_prev) * (r - r_prev);
    r_prev = r;
    f_prev = f;
  }
  EXPECT_NEAR(0.01, total, 1e-6);
}

TEST(Corners, TailLevelIsTheLevelOfTheResidual) {
  // log F(Q(tau)) = log tau in the outer cell, and the two-curve model's
  // level with two corners; -Inf below a bounded base's support
  const std::vector<double> v = {0.2, 0.5, 0.0, 1.1}, k = {0.3, 1.2, 0.8, 2.5};
  for (const Base &b : {make(BaseKind::logistic), make(BaseKind::lambda, -0.4, 0.2)}) {
    for (double logtau : {kLogIncr - 0.1, -9.0, -25.0}) {
      double r = 0;
      for (int j = 0; j < 4; j++)
        if (v[j] > 0) r += v[j] * lower_quantile(b, std::log(k[j]) + logtau);
      EXPECT_NEAR(logtau, corner_tail_log_level(b, r, v.data(), k.data(), 4, kLogIncr),
                  1e-9 * (1 + std::fabs(logtau)));
      const double r2 = v[0] * lower_quantile(b, std::log(k[0]) + logtau) +
                        v[1] * lower_quantile(b, std::log(k[1]) + logtau);
      EXPECT_NEAR(tail_log_level(b, r2, v[0], v[1], k[0], k[1], kLogIncr),
                  corner_tail_log_level(b, r2, v.data(), k.data(), 2, kLogIncr), 1e-8);
    }
  }
  const Base bounded = make(BaseKind::lambda, 0.5, 0);
  const double w[3] = {1, 0.5, 0.5}, one[3] = {1, 1, 1};
  EXPECT_EQ(-INFINITY, corner_tail_log_level(bounded, -4.5, w, one, 3, kLogIncr));
}

TEST(Corners, BelowABoundedBaseTheDensityIsZero) {
  const Base b = make(BaseKind::lambda, 0.5, 0);
  const double v[3] = {1, 0.5, 0.5}, k[3] = {1, 1, 1};
  // the lower bound of this lambda base is -1 / 0.5 = -2 per unit of weight
  EXPECT_EQ(-INFINITY, corner_tail_log_density(b, -4.5, v, k, 3, kLogIncr));
  EXPECT_GT(corner_tail_log_density(b, -3.9, v, k, 3, kLogIncr), -INFINITY);
}

}  // namespace
