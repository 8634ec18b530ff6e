#include "curves.h"

#include <cmath>
#include <cstring>

#include "threads.h"
#include "utility.h"

namespace mirvo_core {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Entries are filled block by block (node j, edge e); the exponent of
// entry g of a block is vp - va with vp = -(b2[0] (p_j - pgrid[g])^2), so
// two blocks whose p_j and va are bit for bit the same have the same
// exponent at every g, and so the same entries.  A block is copied
//   - from a previous basis when its exponents there were the same (same
//     b2[0] and va: a node on the edge a = 0 keeps va0 = 0 whatever b2[1]
//     is, and likewise at a = 1);
//   - with reuse_basis, from a block already filled whose p and va are
//     those of this block: the nodes (p, 0) and (p, 1) swap their blocks,
//     and the two blocks of a node at a = 0.5 are one.
// Only the other blocks cost an exponential per entry.
void fill_grid_basis(const Model &m, double **basis, const double *pnodes,
                     const double *anodes, const double *b2, const PreviousBasis *prev) {
  const int ngrid = m.ngrid;
  const double *pgrid = m.pgrid;
  const double b0 = b2[0];
  const bool same_vp = prev && same_bits(b0, prev->b2[0]);
  const bool reuse = options().reuse_basis;
  // The exponent b2a a^2 of edge e of node j, with a the node's distance
  // to that edge.
  auto edge_va_of = [&](double b2a, int j, int e) {
    const double a = e == 0 ? anodes[j] : anodes[j] - 1;
    return b2a * (a * a);
  };
  auto edge_va = [&](int j, int e) { return edge_va_of(b2[1], j, e); };
  for (int j = 0; j < m.nnode; j++) {
    const double p = pnodes[j];
    for (int e = 0; e < 2; e++) {
      const double va = edge_va(j, e);
      double *row = basis[j] + e * ngrid;
      const double *src = nullptr;
      if (same_vp && same_bits(va, edge_va_of(prev->b2[1], j, e)))
        src = prev->grid[j] + e * ngrid;
      // Blocks filled before this one: every block of the earlier nodes,
      // and block 0 of this node.
      for (int k = 0; reuse && !src && k <= j; k++) {
        if (!same_bits(pnodes[k], p)) continue;
        for (int e2 = 0; e2 < (k < j ? 2 : e) && !src; e2++)
          if (same_bits(edge_va(k, e2), va)) src = basis[k] + e2 * ngrid;
      }
      if (src) {
        std::memcpy(row, src, sizeof(double) * ngrid);
        continue;
      }
      for (int g = 0; g < ngrid; g++) {
        const double dp = p - pgrid[g];
        const double vp = -(b0 * (dp * dp));
        row[g] = std::exp(vp - va);
      }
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
  // Each element on its own (no reassociation), so in SIMD lanes too.
  for (int k = 0; k < m.nnode; k++) {
    const double xk = xi[k];
    const double *b = basis[k];
    const double *b1 = basis[k] + ngrid;
#pragma omp simd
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
    double *cr = c[r];
    const double total = cr[m.ngrid - 1];
#pragma omp simd
    for (int g = 0; g < m.ngrid; g++) cr[g] = cr[g] / total;
  }
}

void copy_normalised(const Model &m, double **c, double *q0, double *q1) {
  const double t0 = c[0][m.ngrid - 1], t1 = c[1][m.ngrid - 1];
  for (int g = 0; g < m.ngrid; g++) {
    q0[g] = c[0][g] / t0;
    q1[g] = c[1][g] / t1;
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

bool finite_inner_quantiles(const Model &m, const double *bq) {
  for (int i = 2; i < 2 * (m.ngrid - 1); i++)
    if (!std::isfinite(bq[i])) return false;
  return true;
}

}  // namespace mirvo_core
