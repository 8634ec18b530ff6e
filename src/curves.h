// The quantile curves q0 and q1: the grid basis that links the nodes of the
// latent surface to the probability grid, the construction of the curves
// from whitened node coefficients, and their base quantiles.
#ifndef MIRVO_CURVES_H
#define MIRVO_CURVES_H

#include "buffers.h"
#include "cauchy.h"
#include "model.h"

namespace mirvo_core {

// Scratch of the curve construction: latent values on both edges (2 x
// ngrid), their row maxima (2) and the densities (2 x ngrid).
struct CurveWork {
  double **eta;
  double *eta_cond;
  double **qd;
};

// Owns a CurveWork of its own.
class CurveScratch {
 public:
  explicit CurveScratch(int ngrid)
      : eta_(2, ngrid, "the latent values"), eta_cond_(2, "the row maxima"),
        qd_(2, ngrid, "the densities") {}
  CurveWork work() const { return {eta_.get(), eta_cond_.get(), qd_.get()}; }

 private:
  Mat eta_;
  Block<> eta_cond_;
  Mat qd_;
};

// A basis already computed for other bandwidths b2, which a refresh may
// reuse where an entry's exponent is bit for bit the same.
struct PreviousBasis {
  const double *b2;
  double **node;  // its node correlations (strictly lower triangle)
  double **grid;  // its grid basis
};

// Bitwise equality: the same exponent gives the same exponential.
bool same_bits(double a, double b);

// Grid basis (nnode x 2 ngrid): column g holds exp(vp - va0), column
// ngrid + g exp(vp - va1), with vp = -(b2[0] (p_j - pgrid[g])^2),
// va0 = b2[1] a_j^2 and va1 = b2[1] (a_j - 1)^2.
void fill_grid_basis(const Model &m, double **basis, const double *pnodes,
                     const double *anodes, const double *b2,
                     const PreviousBasis *prev = nullptr);

// Latent values, row maxima, densities and the cumulative trapezoid
// (without the step factor) of both edges into c (2 x ngrid).
void build_curves(const Model &m, const CurveWork &w, double **basis, const double *xi,
                  double **c);

// Divides every value of each row of c by that row's last value.
void normalise_curves(const Model &m, double **c);
// The same into q0 and q1 (m.ngrid values each), c left as it is.
void copy_normalised(const Model &m, double **c, double *q0, double *q1);

// Room for the cache of a pair of curves: the base quantiles of both rows
// (2 ngrid), then the slopes of the curves in their outer cells (4).
inline int quantile_cache_size(int ngrid) { return 2 * ngrid + 4; }

// Base quantiles of a pair of curves, interleaved as bq[2g + r] =
// B(c[r][g]); returns whether both rows of bq are nondecreasing.  When the
// base scores the outer cells by its tail, the ends hold -1e300 and 1e300
// (below and above every residual, and never NaN when multiplied by a zero
// weight), and bq[2 ngrid ...] holds the slopes k0, k1 of both curves in
// the first cell and k0', k1' of their distances to 1 in the last one
// (q(incr) / incr and (1 - q(1 - incr)) / incr).
bool cache_quantiles(const Model &m, const Base &base, double **c, double *bq);
inline bool cache_quantiles(const Model &m, double **c, double *bq) {
  return cache_quantiles(m, m.base, c, bq);
}

// Whether every inner base quantile of a cache filled by cache_quantiles
// with a base that scores its tails is finite.  A curve that reaches 0 or 1
// (in doubles) before the ends of the grid puts a conditional quantile of
// every observation that gives it weight at infinity, where no coefficient
// function can follow; the likelihood gives such a state zero density.
bool finite_inner_quantiles(const Model &m, const double *bq);

// Sentinels at the ends of the cached quantiles of a base whose tails
// score the outer cells.
constexpr double kEndQuantile = 1e300;

}  // namespace mirvo_core

#endif
