#include "curves.h"

#include <Rmath.h>

#include <cmath>
#include <cstring>

#include "utility.h"

namespace mirvo_core {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// With a previous basis, an edge block of a node whose exponents are all
// unchanged (same b2[0], same va) is copied instead: a node on the edge
// a = 0 keeps va0 = 0 whatever b2[1] is, and likewise at a = 1.
void fill_grid_basis(const Model &m, double **basis, const double *pnodes,
                     const double *anodes, const double *b2, const PreviousBasis *prev) {
  const int ngrid = m.ngrid;
  const double *pgrid = m.pgrid;
  const bool same_vp = prev && same_bits(b2[0], prev->b2[0]);
  for (int j = 0; j < m.nnode; j++) {
    const double a = anodes[j];
    const double a1 = a - 1;
    const double va0 = b2[1] * (a * a);
    const double va1 = b2[1] * (a1 * a1);
    const bool keep0 = same_vp && same_bits(va0, prev->b2[1] * (a * a));
    const bool keep1 = same_vp && same_bits(va1, prev->b2[1] * (a1 * a1));
    double *row = basis[j];
    if (keep0) std::memcpy(row, prev->grid[j], sizeof(double) * ngrid);
    if (keep1) std::memcpy(row + ngrid, prev->grid[j] + ngrid, sizeof(double) * ngrid);
    if (keep0 && keep1) continue;
    for (int g = 0; g < ngrid; g++) {
      const double dp = pnodes[j] - pgrid[g];
      const double vp = -(b2[0] * (dp * dp));
      if (!keep0) row[g] = std::exp(vp - va0);
      if (!keep1) row[ngrid + g] = std::exp(vp - va1);
    }
  }
}

void build_curves(const Model &m, const CurveWork &w, double **basis, const double *xi,
                  double **c) {
  const int ngrid = m.ngrid;
  double *e0 = w.eta[0], *e1 = w.eta[1];
  for (int g = 0; g < ngrid; g++) e0[g] = e1[g] = 0;
  // Node-major accumulation: every element still receives its terms in
  // increasing k, starting from 0.
  for (int k = 0; k < m.nnode; k++) {
    const double xk = xi[k];
    const double *b = basis[k];
    const double *b1 = basis[k] + ngrid;
    for (int g = 0; g < ngrid; g++) {
      e0[g] = e0[g] + xk * b[g];
      e1[g] = e1[g] + xk * b1[g];
    }
  }
  for (int r = 0; r < 2; r++) {
    w.eta_cond[r] = f_max(w.eta[r], ngrid);
    const double cond = w.eta_cond[r];
    double *d = w.qd[r];
    const double *e = w.eta[r];
    for (int g = 0; g < ngrid; g++) d[g] = std::exp(e[g] - cond);
    double *cr = c[r];
    cr[0] = 0;
    for (int g = 1; g < ngrid; g++) cr[g] = (d[g - 1] + d[g]) * 0.5 + cr[g - 1];
  }
}

void normalise_curves(const Model &m, double **c) {
  for (int r = 0; r < 2; r++) {
    const double total = c[r][m.ngrid - 1];
    for (int g = 0; g < m.ngrid; g++) c[r][g] = c[r][g] / total;
  }
}

bool cache_quantiles(const Model &m, const Base &base, double **c, double *bq) {
  const int ngrid = m.ngrid;
  bool mono = true;
  if (!scores_tails(base)) {
    for (int g = 0; g < ngrid; g++) {
      bq[2 * g] = cauchy_quantile(c[0][g]);
      bq[2 * g + 1] = cauchy_quantile(c[1][g]);
      if (g > 0 && !(bq[2 * g] >= bq[2 * g - 2] && bq[2 * g + 1] >= bq[2 * g - 1])) mono = false;
    }
    return mono;
  }
  const int last = ngrid - 1;
  bq[0] = bq[1] = -kEndQuantile;
  for (int g = 1; g < last; g++) {
    bq[2 * g] = base_quantile(base, c[0][g]);
    bq[2 * g + 1] = base_quantile(base, c[1][g]);
    if (!(bq[2 * g] >= bq[2 * g - 2] && bq[2 * g + 1] >= bq[2 * g - 1])) mono = false;
  }
  bq[2 * last] = bq[2 * last + 1] = kEndQuantile;
  if (!(bq[2 * last] >= bq[2 * last - 2] && bq[2 * last + 1] >= bq[2 * last - 1])) mono = false;
  double *k = bq + 2 * ngrid;
  k[0] = c[0][1] / m.incr;
  k[1] = c[1][1] / m.incr;
  k[2] = (1 - c[0][last - 1]) / m.incr;
  k[3] = (1 - c[1][last - 1]) / m.incr;
  return mono;
}

double cauchy_quantile(double x) {
  const double v = Rf_qt(x, 1.0, 1, 0);
  if (v < -1e10) return -1e10;
  if (v > 1e10) return 1e10;
  return v;
}

}  // namespace mirvo_core
