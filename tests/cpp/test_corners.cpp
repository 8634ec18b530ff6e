// The outer-cell density and level of the corner model against the
// two-curve one: with two corners they are the same, and with more the
// density integrates to the cell's probability and the level is tau.  And
// the corner chain's block on the median plane of projected coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <random>
#include <vector>

#include "base.h"
#include "corners.h"
#include "model.h"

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


// A corner chain's block on the median plane: the shifts D_k of the
// weights' coordinates (m_k - m_0) / (K range_k) carried to the covariates'
// slopes through the directions, sum_k proj_jk D_k, and the identity as
// directions the same as none.
struct CornerFixture {
  int nobs = 40, nvar = 3, ngrid = 21;
  std::vector<double> x, y, pnodes, anodes, hpar, grid;
  std::vector<int> dims, starts;
  Model model;

  CornerFixture() {
    std::mt19937 gen(7);
    std::normal_distribution<double> z(0, 1);
    x.resize(static_cast<size_t>(nobs) * nvar);
    for (double &v : x) v = z(gen);
    for (int i = 0; i < nobs; i++) y.push_back(1 + x[i] + (1 + 0.2 * x[nobs + i]) * z(gen));
    for (int i = 0; i <= nobs; i++) starts.push_back(i);
    for (double a : {0.0, 0.5, 1.0})
      for (double p : {0.0, 0.5, 1.0}) {
        pnodes.push_back(p);
        anodes.push_back(a);
      }
    dims = {nobs, static_cast<int>(pnodes.size()), ngrid, 0, nvar};
    hpar = {6, 1, 10, 1, 10, 0.4, 0, 0, 0, 0, 3};
    model = model_from_vectors(dims.data(), hpar.data());
    model.base = make(BaseKind::logistic);
    grid = probability_grid(ngrid, model.incr);
    model.pgrid = grid.data();
  }
};

// The design of the weights on the coordinates u = x'proj (nvar x K), or
// on the covariates (proj empty): ranges and weights.
struct CornerDesign {
  int K;
  std::vector<double> zlow, zrange, w, acorner;
  CornerDesign(const CornerFixture &f, const std::vector<double> &proj, int k) : K(k) {
    std::vector<double> u(static_cast<size_t>(f.nobs) * K);
    for (int c = 0; c < K; c++)
      for (int i = 0; i < f.nobs; i++) {
        double v = 0;
        if (proj.empty()) v = f.x[c * f.nobs + i];
        else for (int j = 0; j < f.nvar; j++) v += f.x[j * f.nobs + i] * proj[c * f.nvar + j];
        u[c * f.nobs + i] = v;
      }
    for (int c = 0; c < K; c++) {
      const auto lo = u.begin() + c * f.nobs, hi = lo + f.nobs;
      zlow.push_back(*std::min_element(lo, hi));
      zrange.push_back(*std::max_element(lo, hi) - zlow.back());
    }
    w.assign(static_cast<size_t>(f.nobs) * (K + 1), 0);
    for (int i = 0; i < f.nobs; i++) {
      double sum = 0;
      for (int c = 0; c < K; c++) {
        const double zc = (u[c * f.nobs + i] - zlow[c]) / zrange[c];
        w[(c + 1) * f.nobs + i] = zc / K;
        sum += zc;
      }
      w[i] = 1 - sum / K;
    }
    for (int c = 0; c <= K; c++) acorner.push_back(static_cast<double>(c) / K);
  }
  CornerData data(const CornerFixture &f, const std::vector<double> &proj) const {
    CornerData d;
    d.nobs = f.nobs;
    d.nvar = f.nvar;
    d.ncorner = K + 1;
    d.x = f.x.data();
    d.w = w.data();
    d.y = f.y.data();
    d.start = f.starts.data();
    d.acorner = acorner.data();
    d.zlow = zlow.data();
    d.zrange = zrange.data();
    d.proj = proj.empty() ? nullptr : proj.data();
    return d;
  }
};

CornerState corner_start(int nnode, int ncorner) {
  CornerState s;
  s.b2[0] = 10;
  s.b2[1] = 2;
  for (int j = 0; j < nnode; j++) s.omega.push_back(0.3 * std::sin(1.0 + j));
  s.mu0 = 1;
  s.slope = {0.2, -0.1, 0.3};
  for (int k = 0; k < ncorner; k++) s.logsig.push_back(0.1 * k - 0.05);
  return s;
}

TEST(CornerChain, MedianPlaneSlopesFollowTheDirections) {
  const CornerFixture f;
  const std::vector<double> proj = {0.6, 0.0, 0.8, -0.3, 0.9, 0.2};  // 3 x 2
  const CornerDesign des(f, proj, 2);
  const CornerData d = des.data(f, proj);
  const CornerState s0 = corner_start(f.dims[1], 3);
  CornerChain chain(f.model, d, f.pnodes.data(), f.anodes.data(), s0);
  chain.start();
  std::vector<double> phi(chain.block_dim());
  chain.block_state(phi.data());
  const int g = (f.ngrid - 1) / 2, nnode = f.dims[1];
  double m[3];
  for (int k = 0; k < 3; k++) m[k] = std::exp(s0.logsig[k]) * chain.fit().bq[k][g];
  double shift[2], a = s0.mu0 + m[0];
  for (int k = 0; k < 2; k++) {
    shift[k] = (m[k + 1] - m[0]) / (2 * des.zrange[k]);
    a -= des.zlow[k] * shift[k];
  }
  EXPECT_NEAR(phi[nnode], a, 1e-12);
  for (int j = 0; j < 3; j++)
    EXPECT_NEAR(phi[nnode + 1 + j], s0.slope[j] + proj[j] * shift[0] + proj[3 + j] * shift[1],
                1e-12)
        << "covariate " << j;
}

TEST(CornerChain, IdentityDirectionsAreTheCovariates) {
  const CornerFixture f;
  const std::vector<double> none, eye = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const CornerDesign des(f, none, 3);
  const CornerState s0 = corner_start(f.dims[1], 4);
  std::vector<std::vector<double>> phis;
  for (const std::vector<double> *p : {&none, &eye}) {
    const CornerData d = des.data(f, *p);
    CornerChain chain(f.model, d, f.pnodes.data(), f.anodes.data(), s0);
    chain.start();
    phis.emplace_back(chain.block_dim());
    chain.block_state(phis.back().data());
  }
  for (size_t i = 0; i < phis[0].size(); i++) EXPECT_EQ(phis[0][i], phis[1][i]) << i;
}

}  // namespace
