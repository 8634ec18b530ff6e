#include "gradient.h"

#include <cmath>

#include "cauchy.h"
#include "correlation.h"
#include "utility.h"

namespace mirvo_core {

namespace {

// d/dv of log of the Cauchy density of 3 (v - centre) / scale.
double cauchy_prior_slope(double v, double centre, double scale) {
  const double z = 3 * (v - centre) / scale;
  return -2 * z / (1 + z * z) * (3 / scale);
}

// d/dl of box_cox(l, x) = (exp(l x) - 1) / l: (x exp(l x) - box_cox) / l,
// x^2 / 2 at l = 0, by its series where l x is small.
double box_cox_slope(double l, double x) {
  const double lx = l * x;
  if (std::fabs(lx) < 1e-3) return x * x * (0.5 + lx / 3 + lx * lx / 8);
  return (x * std::exp(lx) - std::expm1(lx) / l) / l;
}

// The slopes below are those of the coordinates the layout gives these
// parameters.
static_assert(kParams[kOmegaParam].transform == Transform::identity &&
                  kParams[kMu0Param].transform == Transform::identity &&
                  kParams[kBetaParam].transform == Transform::identity &&
                  kParams[kScaleParam].transform == Transform::log &&
                  kParams[kTailParam].transform == Transform::identity,
              "the priors' slopes assume these transforms");

}  // namespace

void block_prior_gradient(const Model &m, const Sizes &s, const double *const *value,
                          const double *rxi, const double *xi, double *grad) {
  int i = 0;
  for (int p = 0; p < kParamCount; p++) {
    const ParamInfo &info = kParams[p];
    const int n = dimension(info.block, s);
    const double *v = value[p];
    for (int k = 0; k < n; k++) grad[i + k] = 0;
    switch (info.prior) {
      case Prior::nodes: {
        // -(nnode + nuL) / 2 log(1 + omega' R^-1 omega / muL)
        const double f = -(m.nnode + m.nuL) / (m.muL + ss(const_cast<double *>(rxi), m.nnode));
        for (int k = 0; k < n; k++) grad[i + k] = f * xi[k];
        break;
      }
      case Prior::intercept:
        if (n > 0) grad[i] = cauchy_prior_slope(v[0], m.muBase, m.sigmaBase);
        break;
      case Prior::coefficients:
        for (int k = 0; k < n; k++) grad[i + k] = cauchy_prior_slope(v[k], m.betBase[k], m.sigmaBase);
        break;
      case Prior::scales:
        // log of the gamma density of s^2 (shape nuS, scale sigmaBaseSq /
        // nuS) plus 2 log s, in u = log s: 2 nuS (1 - s^2 / sigmaBaseSq)
        for (int k = 0; k < n; k++) grad[i + k] = 2 * m.nuS * (1 - v[k] * v[k] / m.sigmaBaseSq);
        break;
      case Prior::tails:
        for (int k = 0; k < n; k++) grad[i + k] = -v[k] / (m.base.lam_sd * m.base.lam_sd);
        break;
      case Prior::bandwidth:
      case Prior::direction:
        break;  // never block coordinates
    }
    i += n;
  }
}

double base_quantile_slope(const Base &b, double u) {
  if (b.kind == BaseKind::cauchy_clamped && std::fabs(cauchy_qt(u)) >= 1e10) return 0;
  const double logu = std::log(u);
  return std::exp(log_elasticity(b, logu) - logu);
}

void base_quantile_tail_slopes(const Base &b, double u, double *d0, double *d1) {
  *d0 = box_cox_slope(b.lam[0], std::log(u));
  *d1 = -box_cox_slope(b.lam[1], std::log1p(-u));
}

CurveGradient::CurveGradient(const Model &m)
    : scratch_(m.ngrid), c_(2, m.ngrid, "the curves of the gradient"), g_c_(m.ngrid + 1, 0.0),
      g_xi_(m.nnode, 0.0), tmp_(m.nnode, 0.0) {}

// The curves run xi -> eta_r = basis' xi -> d_r = exp(eta_r - max) -> c_r
// (cumulative trapezoid) -> q_r = c_r / c_r[last] -> B(q_r); the shift by
// the maximum cancels in q, and xi = R^-1 omega with R symmetric, so
// dl/domega = R^-1 dl/dxi, the same two triangular solves as the whitening.
void CurveGradient::backward(const Model &m, const Base &base, double **cmat_node,
                             double **basis, const double *xi, const double *g_bq,
                             const double *g_q, double *g_omega, double *g_lam) {
  const int ngrid = m.ngrid, last = ngrid - 1;
  const CurveWork w = scratch_.work();
  build_curves(m, w, basis, xi, c_.get());
  const bool tails = g_lam && has_tail_weights(base);
  if (tails) g_lam[0] = g_lam[1] = 0;
  for (double &v : g_xi_) v = 0;
  for (int r = 0; r < 2; r++) {
    const double *c = c_[r];
    const double total = c[last];
    // dl/dc_g for the inner levels, and through the total
    double g_total = 0;
    for (int g = 0; g <= ngrid; g++) g_c_[g] = 0;
    for (int g = 1; g < last; g++) {
      const double q = c[g] / total;
      double gq = 0;
      if (g_bq && g_bq[2 * g + r] != 0) {
        gq = g_bq[2 * g + r] * base_quantile_slope(base, q);
        if (tails) {
          double d0, d1;
          base_quantile_tail_slopes(base, q, &d0, &d1);
          g_lam[0] += g_bq[2 * g + r] * d0;
          g_lam[1] += g_bq[2 * g + r] * d1;
        }
      }
      if (g_q) gq += g_q[2 * g + r];
      g_c_[g] = gq / total;
      g_total -= gq * q / total;
    }
    if (last > 0) g_c_[last] += g_total;
    // suffix sums: c_h = c_{h-1} + (d_{h-1} + d_h) / 2 puts d_g into every
    // c_h with h >= g (h >= 1) and every c_h with h >= g + 1, by a half
    for (int g = last - 1; g >= 1; g--) g_c_[g] += g_c_[g + 1];
    const double *d = w.qd[r];
    for (int g = 0; g < ngrid; g++) {
      const double s = 0.5 * ((g >= 1 ? g_c_[g] : 0) + (g + 1 <= last ? g_c_[g + 1] : 0));
      const double g_eta = s * d[g];
      if (g_eta == 0) continue;
      for (int k = 0; k < m.nnode; k++) g_xi_[k] += g_eta * basis[k][r * ngrid + g];
    }
  }
  whitening_step(m, cmat_node, g_xi_.data(), tmp_.data(), g_omega);
}

}  // namespace mirvo_core
