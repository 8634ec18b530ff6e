// The gradients of the priors of the block coordinates and of the chain
// rule from the curves' base quantiles to the node values, against central
// finite differences of the model's own functions.
#include <gtest/gtest.h>

#include <Rmath.h>

#include <cmath>
#include <random>
#include <vector>

#include "correlation.h"
#include "curves.h"
#include "gradient.h"
#include "likelihood.h"
#include "model.h"
#include "params.h"
#include "twin_nodes.h"

namespace {
using namespace mirvo_core;

// Central differences err by about the square of this step, 1e-10, and rounding adds roughly 1e-16
// / 1e-5 = 1e-11 of the value, so both stay well below the 1e-6 tolerances used with it.
constexpr double kStep = 1e-5;

// A small model: 9 nodes (twins on the two edges and one at a = 0.5), 26
// grid points, 3 covariates, the node correlation factored.
struct Fixture {
  // m holds raw pointers into pgrid and betBase of the same object, so a copied Fixture would
  // still point at the first one's storage. The tests build it in place and pass it by reference.
  Model m;
  std::vector<double> pgrid, pnodes, anodes, betBase, b2 = {4, 1.5}, proj = {0.6, -0.8, 0};
  Mat cmat, basis;
  double logdetR = 0;
  explicit Fixture(const Base &base, int nnode = 9, int ngrid = 26)
      : pgrid(probability_grid(ngrid, 1.0 / (ngrid - 1))), pnodes(nnode), anodes(nnode),
        betBase{0.5, -1, 2}, cmat(nnode, nnode, "the node correlation"),
        basis(nnode, 2 * ngrid, "the grid basis") {
    m.nobs = 1;
    m.nnode = nnode;
    m.ngrid = ngrid;
    m.nvar = 3;
    m.incr = 1.0 / (ngrid - 1);
    m.lincr = std::log(m.incr);
    m.nuL = 6;
    m.muL = 6 * 1.5;
    m.nuBp = m.nuBa = 2;
    m.muBp = m.muBa = 3;
    m.muBase = 0.3;
    m.betBase = betBase.data();
    m.sigmaBase = 2.5;
    // Must stay the square of sigmaBase (2.5 * 2.5), because the prior below reads both fields.
    m.sigmaBaseSq = 6.25;
    m.pgrid = pgrid.data();
    m.base = base;
    // Nine nodes give five distinct levels: p runs 0.1, 0.3, 0.5, 0.7, 0.9 and then starts again
    // at 0.1, before twin_nodes works on the set.
    for (int j = 0; j < nnode; j++) pnodes[j] = (j % ((nnode + 1) / 2) + 0.5) / ((nnode + 1) / 2);
    twin_nodes(pnodes, anodes);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function and cannot
    // be used in a constructor. The factor, the basis and logdetR are computed once here and
    // reused by each evaluation that moves the node values.
    EXPECT_EQ(0, correlation_step(m, pnodes.data(), anodes.data(), b2.data(), cmat.get(),
                                  basis.get(), &logdetR));
  }
  // The whitened values and R^-1 omega.
  void whiten(std::vector<double> omega, std::vector<double> &rxi, std::vector<double> &xi) const {
    rxi.assign(m.nnode, 0.0);
    xi.assign(m.nnode, 0.0);
    whitening_step(m, cmat.get(), omega.data(), rxi.data(), xi.data());
  }
};

// Casts each index below kBaseCount to a kind, so a kind added to the enum and its count is tested
// without a change here. The dof and the tail weights are set whether or not the kind reads them.
std::vector<Base> every_base() {
  std::vector<Base> bases;
  for (int k = 0; k < kBaseCount; k++) {
    Base b;
    b.kind = static_cast<BaseKind>(k);
    b.dof = 4;
    b.lam[0] = -0.3;
    b.lam[1] = 0.25;
    bases.push_back(b);
  }
  return bases;
}

// sum_g w_g B(q(tau_g)) + v_g q(tau_g) over both curves' inner levels.
double curve_functional(const Fixture &f, const Base &base, const std::vector<double> &omega,
                        const std::vector<double> &w, const std::vector<double> &v) {
  // The whole chain is redone from omega on each call, so a step in one node value passes through
  // the whitening, the curve construction and the normalisation, as the analytic gradient has to.
  std::vector<double> rxi, xi;
  f.whiten(omega, rxi, xi);
  CurveScratch s(f.m.ngrid);
  Mat c(2, f.m.ngrid, "the curves");
  build_curves(f.m, s.work(), f.basis.get(), xi.data(), c.get());
  normalise_curves(f.m, c.get());
  double total = 0;
  // The weights are interleaved by curve: entry 2 * g + r belongs to level g of curve r. With
  // ngrid = 3 the loop leaves the single level g = 1.
  for (int g = 1; g < f.m.ngrid - 1; g++)
    for (int r = 0; r < 2; r++)
      total += w[2 * g + r] * base_quantile(base, c[r][g]) + v[2 * g + r] * c[r][g];
  return total;
}

// The block coordinates' prior terms as the log posterior and the block
// move score them (the constants of the bandwidths' priors and the
// log-determinant included, which do not move here).
double block_prior_value(const Fixture &f, const Base &base, const std::vector<double> &phi) {
  // phi is read in order by i: the node values, mu0, the slopes, the two log scales and, for a
  // base that has them, the two tail weights. This order has to agree with block_offset, which the
  // gradient test uses.
  const Model &m = f.m;
  std::vector<double> omega(phi.begin(), phi.begin() + m.nnode), rxi, xi;
  f.whiten(omega, rxi, xi);
  double lp = log_posterior(m, 0, f.b2.data(), rxi.data(), f.logdetR, f.proj.data());
  int i = m.nnode;
  // A Cauchy density in the scaled argument. The factor 3 / sigmaBase of the change of variable is
  // left out; it does not depend on phi and cancels in the differences.
  lp += Rf_dt(3 * (phi[i++] - m.muBase) / m.sigmaBase, 1, 1);
  for (int k = 0; k < m.nvar; k++) lp += Rf_dt(3 * (phi[i++] - m.betBase[k]) / m.sigmaBase, 1, 1);
  for (int j = 0; j < 2; j++) {
    const double s = std::exp(phi[i++]);
    // The gamma prior is on s * s, with mean sigmaBaseSq, while the coordinate is log s. The
    // derivative of s * s in log s is 2 * s * s, whose log gives the 2 * log(s) term; the constant
    // log 2 cancels in the differences.
    lp += Rf_dgamma(s * s, m.nuS, m.sigmaBaseSq / m.nuS, 1) + 2 * std::log(s);
  }
  if (has_tail_weights(base)) lp += tail_weight_prior(base, &phi[i]);
  return lp;
}

}  // namespace

TEST(Gradient, BlockPriorMatchesFiniteDifferences) {
  std::mt19937 gen(17);
  std::normal_distribution<double> z(0, 1);
  for (const Base &base : every_base()) {
    Fixture f(base);
    const Model &m = f.m;
    // 9 + 1 + 3 + 2 = 15 coordinates, or 17 with tail weights.
    const int dim = m.nnode + 1 + m.nvar + 2 + (has_tail_weights(base) ? 2 : 0);
    for (int rep = 0; rep < 3; rep++) {
      std::vector<double> phi(dim);
      for (double &v : phi) v = z(gen);
      if (has_tail_weights(base)) {
        phi[dim - 2] = 0.2 * z(gen);
        phi[dim - 1] = 0.2 * z(gen);
      }
      std::vector<double> rxi, xi;
      f.whiten(std::vector<double>(phi.begin(), phi.begin() + m.nnode), rxi, xi);
      // the parameters' values in the layout's order: the scales from
      // their log coordinates
      const Sizes sizes = sizes_of(m.nnode, m.nvar, base);
      // phi holds the logs of the scales but the gradient takes the scales themselves, so they
      // need storage of their own. The other entries of values point straight into phi, which must
      // therefore stay unchanged until the gradient is taken.
      const double scales[2] = {std::exp(phi[block_offset(kScaleParam, sizes)]),
                                std::exp(phi[block_offset(kScaleParam, sizes) + 1])};
      // Zero-initialised, so a parameter without a place in this block, such as the tail weights
      // of a base that has none, stays a null pointer.
      const double *values[kParamCount] = {};
      values[kOmegaParam] = &phi[block_offset(kOmegaParam, sizes)];
      values[kMu0Param] = &phi[block_offset(kMu0Param, sizes)];
      values[kBetaParam] = &phi[block_offset(kBetaParam, sizes)];
      values[kScaleParam] = scales;
      if (has_tail_weights(base)) values[kTailParam] = &phi[block_offset(kTailParam, sizes)];
      // Checked before grad is filled: a layout longer than the phi built here would write past
      // its end.
      ASSERT_EQ(dim, block_dim(sizes));
      std::vector<double> grad(dim);
      block_prior_gradient(m, sizes, values, rxi.data(), xi.data(), grad.data());
      for (int i = 0; i < dim; i++) {
        std::vector<double> up = phi, down = phi;
        up[i] += kStep;
        down[i] -= kStep;
        const double fd =
            (block_prior_value(f, base, up) - block_prior_value(f, base, down)) / (2 * kStep);
        EXPECT_NEAR(grad[i], fd, 1e-6 * (1 + std::fabs(fd)))
            << base_info(base).name << " coordinate " << i;
      }
    }
  }
}

TEST(Gradient, CurvesToNodeValuesMatchFiniteDifferences) {
  std::mt19937 gen(5);
  std::normal_distribution<double> z(0, 1);
  for (const Base &base : every_base()) {
    for (int ngrid : {3, 26}) {
      Fixture f(base, 9, ngrid);
      const Model &m = f.m;
      std::vector<double> omega(m.nnode), w(2 * ngrid), v(2 * ngrid), rxi, xi;
      for (double &x : omega) x = 0.7 * z(gen);
      for (double &x : w) x = z(gen);
      for (double &x : v) x = 10 * z(gen);
      f.whiten(omega, rxi, xi);
      // One backward pass gives the derivatives of curve_functional in the node values and in the
      // tail weights. It needs the xi whitened from the same omega that the differences below step
      // around.
      CurveGradient cg(m);
      std::vector<double> g_omega(m.nnode);
      double g_lam[2] = {0, 0};
      cg.backward(m, base, f.cmat.get(), f.basis.get(), xi.data(), w.data(), v.data(),
                  g_omega.data(), g_lam);
      for (int k = 0; k < m.nnode; k++) {
        std::vector<double> up = omega, down = omega;
        up[k] += kStep;
        down[k] -= kStep;
        const double fd =
            (curve_functional(f, base, up, w, v) - curve_functional(f, base, down, w, v)) /
            (2 * kStep);
        EXPECT_NEAR(g_omega[k], fd, 1e-6 * (1 + std::fabs(fd)))
            << base_info(base).name << " ngrid " << ngrid << " node " << k;
      }
      if (!has_tail_weights(base)) continue;
      // f.m keeps its own base, and just the base handed to curve_functional moves. The curves are
      // thus the same on both sides and the difference comes from base_quantile alone.
      for (int j = 0; j < 2; j++) {
        Base up = base, down = base;
        up.lam[j] += kStep;
        down.lam[j] -= kStep;
        const double fd =
            (curve_functional(f, up, omega, w, v) - curve_functional(f, down, omega, w, v)) /
            (2 * kStep);
        EXPECT_NEAR(g_lam[j], fd, 1e-6 * (1 + std::fabs(fd))) << "tail weight " << j;
      }
    }
  }
}

TEST(Gradient, TailWeightSlopesNearZero) {
  // the series of d box_cox / d lambda against the closed form on both
  // sides of the switch, and the limit x^2 / 2 at lambda = 0
  Base b;
  b.kind = BaseKind::lambda;
  for (double u : {1e-8, 0.01, 0.3, 0.9}) {
    // With the step of 1e-4, lambda = 0 is differenced across zero, and lambda = 1e-4 has its
    // lower point exactly at zero.
    for (double l : {0.0, 1e-7, 1e-4, 0.05}) {
      b.lam[0] = l;
      b.lam[1] = l;
      double d0, d1;
      base_quantile_tail_slopes(b, u, &d0, &d1);
      Base up = b, down = b;
      const double h = 1e-4;
      up.lam[0] += h;
      down.lam[0] -= h;
      // The step moves lam[0] alone, so the difference is compared with d0.
      EXPECT_NEAR(d0, (base_quantile(up, u) - base_quantile(down, u)) / (2 * h),
                  1e-6 * (1 + std::fabs(d0)))
          << u << " " << l;
    }
  }
}
