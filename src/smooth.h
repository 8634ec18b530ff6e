// The smooth likelihood of the extended model.
//
// The grid likelihood runs the quantile function of an observation linearly
// between consecutive grid quantiles, so its density is constant within a
// cell and jumps at the cell's ends.  The smooth one runs it through a
// monotone rational quadratic Hermite interpolant (Gregory and Delbourgo
// 1982) of the same grid quantiles Q_g at tau_g = g incr, with slopes
//   d_g = (Q_{g+1} - Q_{g-1}) / (2 incr)           at the inner knots,
//   d_1, d_{ngrid-2} = the slopes of the base's tails  at the outer knots,
// so that Q is continuously differentiable in tau over (0, 1), tails
// included, and increasing wherever the grid quantiles increase: lines
// never cross.  The outer cells keep the grid likelihood's tails (base.h).
// Within inner cell g (tau in [tau_{g-1}, tau_g], xi = tau / incr - (g - 1))
//   Q = Q_{g-1} + D (xi^2 + a0 xi (1 - xi)) / (1 + (a0 + a1 - 2) xi (1 - xi)),
// D = Q_g - Q_{g-1}, s = D / incr, a0 = d_{g-1} / s, a1 = d_g / s; the
// level of a residual is the root of a quadratic in xi, in closed form.
// The density of the response is 1 / Q'(tau), and the log density is
// continuous in the response and in every continuous parameter; its
// gradient has jumps where a response crosses a knot (Q'' is not
// continuous there), but no zero-almost-everywhere plateaus.
#ifndef MIRVO_SMOOTH_H
#define MIRVO_SMOOTH_H

#include <cmath>
#include <vector>

#include "base.h"
#include "likelihood.h"
#include "model.h"

namespace mirvo_core {

// One inner cell: the quantiles at its ends and the slopes dQ/dtau there,
// and its width in tau.
struct SmoothCell {
  double y0, y1;  // Q_{g-1}, Q_g
  double d0, d1;  // slopes at both ends, > 0
  double h;       // incr
};

// Q at the cell's relative level xi in [0, 1].
double cell_quantile(const SmoothCell &c, double xi);
// dQ/dtau at xi.
double cell_slope(const SmoothCell &c, double xi);
// The relative level xi in [0, 1] with Q(xi) = r, for r in [y0, y1]
// (clamped to the cell outside it).
double cell_level(const SmoothCell &c, double r);

// What the knot slopes of one observation are computed from.  The grid
// quantiles are Q_g = w0 bq[2g] + w1 bq[2g + 1] (the cache of
// cache_quantiles), the curves qc give the tails' slopes at the outer knots.
struct SmoothObs {
  const Model &model;
  const Base &base;
  const double *bq;
  double **qc;
  double w0, w1;
  double quantile(int g) const { return w0 * bq[2 * g] + w1 * bq[2 * g + 1]; }
};

// dQ/dtau at the knot g (1 <= g <= ngrid - 2): the central difference of
// the grid quantiles at an inner knot, the base tail's slope at the first
// and last inner grid point.
// Inline (a likelihood pass takes two a response), the tails' out of line.
double outer_knot_slope(const SmoothObs &o, int g);
inline double knot_slope(const SmoothObs &o, int g) {
  const Model &m = o.model;
  if (g == 1 || g == m.ngrid - 2) return outer_knot_slope(o, g);
  return (o.quantile(g + 1) - o.quantile(g - 1)) / (2 * m.incr);
}

// The inner cell g (2 <= g <= ngrid - 2) of an observation, with its ends
// q_last = Q_{g-1} and q_curr = Q_g as the bracket search found them.
inline SmoothCell inner_cell(const SmoothObs &o, int g, double q_last, double q_curr) {
  return {q_last, q_curr, knot_slope(o, g - 1), knot_slope(o, g), o.model.incr};
}

// Whether the cell's slopes give a proper interpolant; else the cell is
// scored as the grid likelihood scores it.
inline bool proper_cell(const SmoothCell &c) {
  return c.d0 > 0 && c.d1 > 0 && std::isfinite(c.d0) && std::isfinite(c.d1) && c.y1 > c.y0;
}

// The terms of count proper cells (y0[k], y1[k], d0[k], d1[k], h) at
// residuals r[k] in [y0[k], y1[k]] into term[k], each the bits of
// smooth_cell_term, several side by side where the processor can.
void proper_cell_terms(int count, const double *y0, const double *y1, const double *d0,
                       const double *d1, const double *r, double h, double *term);

// Whether cell g is an inner cell of the smooth likelihood.
inline bool smooth_inner(const Model &m, int g) { return g >= 2 && g <= m.ngrid - 2; }

// Log density of residual r in inner cell g (its bracket q_last < r <=
// q_curr): -log Q'(tau(r)); -Inf for a cell of zero width, NaN for r NaN.
double smooth_cell_term(const SmoothObs &o, double r, int g, double q_last, double q_curr);

// The share of cell g below residual r, (tau(r) - tau_{g-1}) / incr.
double smooth_cell_share(const SmoothObs &o, double r, int g, double q_last, double q_curr);

// Q(tau | x) - mu0 - x'beta of the smooth model for one observation, at
// level tau in [0, 1]: the base's tails in the outer cells as the grid
// likelihood has them, the interpolant within.  Draws from the model are
// this at tau ~ U(0, 1).
double smooth_quantile(const SmoothObs &o, double tau);

// ---- the gradient ----
//
// The log-likelihood of the observed responses of a state, as a function of
//   mu0 and p0x[n] = x_n'beta (through the residuals r = y - mu0 - p0x),
//   px[n] (through the curve weights w0 = sigma0 (0.5 - px), w1 = sigma1
//     (0.5 + px)),
//   log sigma_j, the curves' values q_j[g] at the grid points,
//   and the tail weights of the lambda base,
// and its gradient in all of them.  The inner grid quantiles of an
// observation are Q_g = (0.5 - px) G_0[g] + (0.5 + px) G_1[g] with
// G_j[g] = sigma_j B(q_j[g]); the tails and the slopes at the outer knots
// depend on sigma_j and on q_j[1] and q_j[ngrid - 2] directly (the curves'
// slopes in the outer cells).  So
//   dl/dq_j[g] = dl/dG_j[g] sigma_j B'(q_j[g]) + the tails' share at
//                g = 1 and ngrid - 2,
// and the chain rule through the curve construction, the projection and
// x'beta (dl/dbeta_k = sum_n x_k[n] dl/dp0x[n]) gives the gradient in the
// sampler's own parameters.  The one derivative the base table lacks, that
// of the log elasticity in log v (inside B'' and the tails' curvature), is
// a central difference (relative error about 1e-9).  With two grid points
// the one cell holds both tails, whose levels then reach 1 (and the
// Laplace's kink at the median): there the difference, and so the
// gradient, is not accurate.
//
// With x set (nvar covariates, each a column over the observations), the
// gradient in the coefficients, dl/dbeta_k = sum_n x_k[n] dl/dp0x[n], goes
// into beta instead: each block's share summed as the block is scored, in
// observation order, and the blocks' added in block order, which is
// cross_obs's order (the same bits), and p0x and px are left empty, so no
// vector a response long is kept.
struct SmoothGradient {
  double *const *x = nullptr;  // in: the covariates, or null
  int nvar = 0;                // in: their number
  double mu0 = 0;
  std::vector<double> p0x;     // per observation (without x)
  std::vector<double> px;      // per observation (without x)
  std::vector<double> beta;    // per covariate (with x)
  double log_sigma[2] = {0, 0};  // curves q held fixed
  double lam[2] = {0, 0};        // the lambda base's tail weights (lower,
                                 // upper); 0 for a base without them
  std::vector<double> q[2];    // per grid point (0 at both ends), sigma held fixed
  std::vector<double> G[2];    // per grid point: through the inner grid
                               // quantiles only, tails and outer slopes held
                               // fixed (0 at both ends)
  std::vector<double> block_sums;  // scratch: the sums of a round of blocks
                                   // of observations, kept between passes
};

// The gradient's observations per block: each block's sums (and its
// terms of the log-likelihood) are taken on their own, in observation
// order, and the blocks' sums added in block order, so the gradient and
// its value are the same bits on any number of threads and in any layout
// of the chains; with one block, the same as one running sum over the
// responses.  The size is fixed: small enough that 20,000 responses give
// every thread of a chain a few blocks, large enough that a block's own
// sums (4 ngrid + a few values) cost little beside its responses.
constexpr int kGradientBlock = 1 << 11;

// Blocks per round of the gradient: the blocks of a round are scored side
// by side and their sums added, in block order, onto the pass's before the
// next round starts, so the pass keeps one round's sums (at 401 grid points
// 13 KB a block), whatever the number of responses.  Each round ends at a
// barrier of the chain's threads: enough blocks that a round gives each of
// 15 threads several.
constexpr int kGradientRound = 128;

// The log-likelihood of a state of the smooth likelihood (in.base.smooth,
// a base that scores its tails, in.bq the cache of in.qc) and its gradient
// into *grad (resized), with censored responses (their terms the logs of
// the levels of the smooth quantile function) and weights.  The value and
// every sum are taken over fixed blocks of observations, each block's in
// observation order, and the blocks' added in block order: the same bits on
// any number of threads and for any blocks_per_round (tests set it small).
// The value is likelihood(in, 0) to rounding, and bit for bit when the
// observations fit one block.
double smooth_gradient(const LikInput &in, SmoothGradient *grad,
                       int blocks_per_round = kGradientRound);

}  // namespace mirvo_core

#endif
