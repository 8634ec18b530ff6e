#include "smooth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "projection.h"
#include "threads.h"

namespace mirvo_core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arithmetic of a proper inner cell is written once for a value type
// V: double, or (GNU C++) Lanes, several responses' values side by side,
// each lane taking the very operations, in the same order, that a double
// takes, so that a cell's values are the same bits on either path.  With V
// = double, pick(m, a, b) is m ? a : b; on lanes it picks lane by lane.
#if defined(__GNUC__)
#define MIRVO_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define MIRVO_ALWAYS_INLINE inline
#endif

inline double pick(bool m, double a, double b) { return m ? a : b; }
inline double square_root(double x) { return std::sqrt(x); }
template <class V>
inline V splat(double v) {
  return v;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define MIRVO_LANES 1
// Two lanes: the baseline's SSE2 registers, so no lane value is ever
// passed in a way that differs with and without AVX.
constexpr int kLanes = 2;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
template <class M>
inline Lanes pick(const M &m, const Lanes &a, const Lanes &b) {
  return m ? a : b;
}
template <>
inline Lanes splat<Lanes>(double v) {
  Lanes r;
  for (int l = 0; l < kLanes; l++) r[l] = v;
  return r;
}
inline Lanes square_root(const Lanes &x) {
  Lanes r;
  for (int l = 0; l < kLanes; l++) r[l] = std::sqrt(x[l]);
  return r;
}
#else
constexpr int kLanes = 1;
#endif

// The functions that run lanes are compiled twice, for AVX2 (its encoding
// of the pairs) and for the baseline, the processor choosing at load time:
// where the C library resolves functions so (glibc's indirect functions);
// elsewhere the baseline alone.
#if defined(MIRVO_LANES) && defined(__linux__) && defined(__GLIBC__)
#define MIRVO_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MIRVO_LANE_CLONES
#endif

// The cell in relative terms: 1 / s, s its secant slope, and the end
// slopes over s.
template <class V>
struct RelativeOf {
  V inv_s, a0, a1;
};
using Relative = RelativeOf<double>;

template <class V>
MIRVO_ALWAYS_INLINE RelativeOf<V> relative(const V &y0, const V &y1, const V &d0, const V &d1,
                                           double h) {
  const V inv_s = h / (y1 - y0);
  return {inv_s, d0 * inv_s, d1 * inv_s};
}

inline Relative relative(const SmoothCell &c) { return relative(c.y0, c.y1, c.d0, c.d1, c.h); }

// min(1, max(0, x)) as std::min and std::max take it.
template <class V>
MIRVO_ALWAYS_INLINE V clamp_unit(const V &x) {
  const V lo = pick(0.0 < x, x, splat<V>(0.0));
  return pick(lo < 1.0, lo, splat<V>(1.0));
}

// dQ/dtau at xi.
template <class V>
MIRVO_ALWAYS_INLINE V relative_slope(const RelativeOf<V> &r, const V &xi) {
  const V t = xi * (1.0 - xi);
  const V p = r.a1 * xi * xi + 2.0 * t + r.a0 * (1.0 - xi) * (1.0 - xi);
  const V den = 1.0 + (r.a0 + r.a1 - 2.0) * t;
  return p / (r.inv_s * (den * den));
}

// The root of A xi^2 + B xi - Y = 0 in the form that does not cancel: one
// division for a double, both (and the lane's own) for lanes.
inline double stable_root(double A, double B, double Y, double root) {
  return B >= 0 ? 2 * Y / (B + root) : (root - B) / (2 * A);
}
#ifdef MIRVO_LANES
inline Lanes stable_root(const Lanes &A, const Lanes &B, const Lanes &Y, const Lanes &root) {
  return pick(B >= 0.0, 2.0 * Y / (B + root), (root - B) / (2.0 * A));
}
#endif

// The level xi in [0, 1] of the relative quantile Y in [0, 1]: the root of
// Y (1 + c2 xi (1 - xi)) = xi^2 + a0 xi (1 - xi), A xi^2 + B xi - Y = 0,
// and one Newton step on the relative quantile, which mends what
// cancellation in B loses when the end slopes are far apart.
template <class V>
MIRVO_ALWAYS_INLINE V relative_level(const RelativeOf<V> &rel, const V &Y) {
  const V c2 = rel.a0 + rel.a1 - 2.0;
  const V B = rel.a0 - Y * c2;
  const V A = 1.0 - B;
  const V root = square_root(B * B + 4.0 * A * Y);
  const V xi = clamp_unit(stable_root(A, B, Y, root));
  const V t = xi * (1.0 - xi);
  const V den = 1.0 + c2 * t;
  const V p = rel.a1 * xi * xi + 2.0 * t + rel.a0 * (1.0 - xi) * (1.0 - xi);
  const V next = xi - (xi * xi + rel.a0 * t - Y * den) * den / p;
  return pick((p > 0.0) & (next >= 0.0) & (next <= 1.0), next, xi);
}

// Slope of the tail through curve weights w and log slopes log k of the
// curves in the outer cell, at its inner end: sum of w_j k_j L'(k_j incr).
double tail_slope(const Base &b, const Model &m, double w0, double w1, const double *k) {
  const double w[2] = {w0, w1};
  double d = 0;
  for (int j = 0; j < 2; j++) {
    if (!(w[j] > 0)) continue;
    d = w[j] * std::exp(log_elasticity(b, std::log(k[j]) + m.lincr)) + d;
  }
  return d / m.incr;
}

// The tail's quantile at level v of its outer cell (v = tau below, 1 - tau
// above), without the sign of the upper one.
double tail_quantile(const Base &b, double w0, double w1, const double *k, double v) {
  const double w[2] = {w0, w1};
  double q = 0;
  for (int j = 0; j < 2; j++) {
    if (w[j] == 0) continue;
    q = w[j] * lower_quantile(b, std::log(k[j]) + std::log(v)) + q;
  }
  return q;
}

inline bool proper(const SmoothCell &c) { return proper_cell(c); }

// The level of residual r in a proper cell from y0 to y1, rel its relative
// terms, as smooth_cell_term finds it.
template <class V>
MIRVO_ALWAYS_INLINE V level_in(const RelativeOf<V> &rel, const V &y0, const V &y1, const V &r) {
  const V width = y1 - y0;
  return relative_level(rel, clamp_unit((r - y0) / width));
}

// The cells k .. k + (lanes of V) - 1: each one's slope at its residual's
// level into term.
template <class V>
MIRVO_ALWAYS_INLINE void cell_slopes(const double *y0, const double *y1, const double *d0,
                                     const double *d1, const double *r, int k, double h,
                                     double *term);

}  // namespace

double cell_quantile(const SmoothCell &c, double xi) {
  const Relative r = relative(c);
  const double t = xi * (1 - xi);
  const double num = xi * xi + r.a0 * t;
  const double den = 1 + (r.a0 + r.a1 - 2) * t;
  return c.y0 + (c.y1 - c.y0) * (num / den);
}

double cell_slope(const SmoothCell &c, double xi) { return relative_slope(relative(c), xi); }

double cell_level(const SmoothCell &c, double r) {
  const double Y = std::min(1.0, std::max(0.0, (r - c.y0) / (c.y1 - c.y0)));
  return relative_level(relative(c), Y);
}

double outer_knot_slope(const SmoothObs &o, int g) {
  const Model &m = o.model;
  const double *k = o.bq + 2 * m.ngrid;
  if (g == 1) return tail_slope(o.base, m, o.w0, o.w1, k);
  return tail_slope(mirrored(o.base), m, o.w0, o.w1, k + 2);
}

double smooth_cell_term(const SmoothObs &o, double r, int g, double q_last, double q_curr) {
  const double width = q_curr - q_last;
  if (std::isnan(r) || std::isnan(width)) return kNaN;
  if (!(width > 0)) return -kInf;
  const SmoothCell c = inner_cell(o, g, q_last, q_curr);
  if (!proper(c)) return o.model.lincr - std::log(width);
  const Relative rel = relative(c);
  const double Y = std::min(1.0, std::max(0.0, (r - c.y0) / width));
  return -std::log(relative_slope(rel, relative_level(rel, Y)));
}

double smooth_cell_share(const SmoothObs &o, double r, int g, double q_last, double q_curr) {
  const double width = q_curr - q_last;
  if (!(width > 0)) return 1.0;
  const SmoothCell c = inner_cell(o, g, q_last, q_curr);
  if (!proper(c)) return (r - q_last) / width;
  return cell_level(c, r);
}

double smooth_quantile(const SmoothObs &o, double tau) {
  const Model &m = o.model;
  if (std::isnan(tau)) return kNaN;
  const int last = m.ngrid - 1;
  const double *k = o.bq + 2 * m.ngrid;
  int g = static_cast<int>(std::ceil(tau / m.incr));
  g = std::min(last, std::max(1, g));
  if (g == 1) return tail_quantile(o.base, o.w0, o.w1, k, tau);
  if (g == last) return -tail_quantile(mirrored(o.base), o.w0, o.w1, k + 2, 1 - tau);
  const SmoothCell c = inner_cell(o, g, o.quantile(g - 1), o.quantile(g));
  const double xi = std::min(1.0, std::max(0.0, tau / m.incr - (g - 1)));
  if (!proper(c)) return c.y0 + xi * (c.y1 - c.y0);
  return cell_quantile(c, xi);
}

namespace {

// d log_elasticity / d log v, by a central difference.
double elasticity_slope(const Base &b, double logv) {
  const double h = std::min(1e-5 * std::max(1.0, std::fabs(logv)), 0.5 * std::fabs(logv));
  return (log_elasticity(b, logv + h) - log_elasticity(b, logv - h)) / (2 * h);
}

// d/dl of (exp(l x) - 1) / l (x at l = 0).
double box_cox_slope(double l, double x) {
  const double lx = l * x;
  if (std::fabs(lx) < 1e-4) return x * x * (0.5 + lx * (1.0 / 3 + lx / 8));
  return (x * std::exp(lx) - std::expm1(lx) / l) / l;
}

// The derivatives of the lambda base's lower tail L(v) = B(v) (or its
// quantile at v) and of its log elasticity E(v) in its two tail weights,
// at log v.
struct WeightSlopes {
  double L[2], E[2];
};

WeightSlopes weight_slopes(const Base &b, double logv) {
  const double x1 = std::log1p(-std::exp(logv));
  const double A = b.lam[0] * logv, C = logv + (b.lam[1] - 1) * x1;
  const double m = std::max(A, C);
  const double ea = std::exp(A - m), ec = std::exp(C - m), tot = ea + ec;
  return {{box_cox_slope(b.lam[0], logv), -box_cox_slope(b.lam[1], x1)},
          {ea / tot * logv, ec / tot * x1}};
}

// The gradient of one inner cell's term in its ends, end slopes and the
// residual.
template <class V>
struct CellGradientOf {
  V r, y0, y1, d0, d1;
};
using CellGradient = CellGradientOf<double>;

// That of a proper cell from y0 to y1, rel its relative terms, at r of
// level xi (relative_level).
template <class V>
MIRVO_ALWAYS_INLINE CellGradientOf<V> proper_gradient(const V &y0, const V &y1,
                                                      const RelativeOf<V> &rel, const V &xi,
                                                      const V &r) {
  const V delta = y1 - y0;
  const V a0 = rel.a0, a1 = rel.a1, c2 = a0 + a1 - 2.0;
  const V Y = (r - y0) / delta;
  const V t = xi * (1.0 - xi);
  const V P = a1 * xi * xi + 2.0 * t + a0 * (1.0 - xi) * (1.0 - xi);
  const V D = 1.0 + c2 * t;
  // l = -log s - log P(xi) + 2 log D(xi), xi the root of
  // xi^2 + a0 t - Y D = 0, whose derivative in xi is P / D
  const V l_xi = -(2.0 * a1 * xi + 2.0 * (1.0 - 2.0 * xi) - 2.0 * a0 * (1.0 - xi)) / P +
                 2.0 * c2 * (1.0 - 2.0 * xi) / D;
  const V xi_Y = D * D / P;
  const V L_Y = l_xi * xi_Y;
  const V L_a0 = -(1.0 - xi) * (1.0 - xi) / P + 2.0 * t / D + l_xi * (-(1.0 - Y) * t * D / P);
  const V L_a1 = -xi * xi / P + 2.0 * t / D + l_xi * (Y * t * D / P);
  const V scaled = a0 * L_a0 + a1 * L_a1;
  return {L_Y / delta, (1.0 + L_Y * (Y - 1.0) + scaled) / delta,
          (-1.0 - Y * L_Y - scaled) / delta, L_a0 * rel.inv_s, L_a1 * rel.inv_s};
}

// The term of residual r (not NaN) in inner cell c of positive width, as
// smooth_cell_term scores it, and (for a finite term with r <= c.y1) its
// gradient into *cg: the cell and the level found once for both.
double inner_term_gradient(const SmoothCell &c, double r, double lincr, CellGradient *cg,
                           bool *has_gradient) {
  const double width = c.y1 - c.y0;
  *has_gradient = false;
  if (!proper(c)) {
    const double term = lincr - std::log(width);
    if (!std::isfinite(term) || r > c.y1) return term;
    *cg = {0, 1 / width, -1 / width, 0, 0};
    *has_gradient = true;
    return term;
  }
  const Relative rel = relative(c);
  const double Y = std::min(1.0, std::max(0.0, (r - c.y0) / width));
  const double xi = relative_level(rel, Y);
  const double term = -std::log(relative_slope(rel, xi));
  if (!std::isfinite(term) || r > c.y1) return term;
  *cg = proper_gradient(c.y0, c.y1, rel, xi, r);
  *has_gradient = true;
  return term;
}

// Proper inner cells of responses, side by side: each one's ends, end
// slopes and residual in; the slope dQ/dtau at the residual's level (then
// the term, its negative log) and the term's gradient out, each the bits
// inner_term_gradient gives the same cell and residual.
struct CellBatch {
  std::vector<double> y0, y1, d0, d1, r;
  std::vector<double> term, gr, gy0, gy1, gd0, gd1;
  int count = 0;

  void reset(int n) {
    count = 0;
    for (std::vector<double> *v : {&y0, &y1, &d0, &d1, &r, &term, &gr, &gy0, &gy1, &gd0, &gd1})
      if (static_cast<int>(v->size()) < n) v->resize(n);
  }
  // Adds a cell and residual; gives its place.
  int add(const SmoothCell &c, double res) {
    y0[count] = c.y0;
    y1[count] = c.y1;
    d0[count] = c.d0;
    d1[count] = c.d1;
    r[count] = res;
    return count++;
  }
  CellGradient gradient(int k) const { return {gr[k], gy0[k], gy1[k], gd0[k], gd1[k]}; }
};

template <class V>
MIRVO_ALWAYS_INLINE V load(const double *p) {
  return *p;
}
template <class V>
MIRVO_ALWAYS_INLINE void store(double *p, const V &v) {
  *p = v;
}
#ifdef MIRVO_LANES
template <>
MIRVO_ALWAYS_INLINE Lanes load<Lanes>(const double *p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <>
MIRVO_ALWAYS_INLINE void store<Lanes>(double *p, const Lanes &v) {
  std::memcpy(p, &v, sizeof v);
}
#endif

template <class V>
MIRVO_ALWAYS_INLINE void cell_slopes(const double *y0, const double *y1, const double *d0,
                                     const double *d1, const double *r, int k, double h,
                                     double *term) {
  const V a = load<V>(y0 + k), b = load<V>(y1 + k), x = load<V>(r + k);
  const RelativeOf<V> rel = relative(a, b, load<V>(d0 + k), load<V>(d1 + k), h);
  store(term + k, relative_slope(rel, level_in(rel, a, b, x)));
}

// The cells k .. k + (lanes of V) - 1 of the batch, h the cells' width in
// tau: as inner_term_gradient scores a proper cell, the log left out.
template <class V>
MIRVO_ALWAYS_INLINE void score_cells(CellBatch &b, int k, double h) {
  const V y0 = load<V>(&b.y0[k]), y1 = load<V>(&b.y1[k]), r = load<V>(&b.r[k]);
  const RelativeOf<V> rel = relative(y0, y1, load<V>(&b.d0[k]), load<V>(&b.d1[k]), h);
  const V xi = level_in(rel, y0, y1, r);
  store(&b.term[k], relative_slope(rel, xi));
  const CellGradientOf<V> cg = proper_gradient(y0, y1, rel, xi, r);
  store(&b.gr[k], cg.r);
  store(&b.gy0[k], cg.y0);
  store(&b.gy1[k], cg.y1);
  store(&b.gd0[k], cg.d0);
  store(&b.gd1[k], cg.d1);
}

// Every cell of the batch: the lanes' divisions and square roots side by
// side (with AVX2 where the processor has it: no fused multiply-add, so
// the same bits), the last few one at a time; then each term's log.
MIRVO_LANE_CLONES
void score_batch(CellBatch &b, double h) {
  int k = 0;
#ifdef MIRVO_LANES
  for (; k + kLanes <= b.count; k += kLanes) score_cells<Lanes>(b, k, h);
#endif
  for (; k < b.count; k++) score_cells<double>(b, k, h);
  for (k = 0; k < b.count; k++) b.term[k] = -std::log(b.term[k]);
}

}  // namespace

MIRVO_LANE_CLONES
void proper_cell_terms(int count, const double *y0, const double *y1, const double *d0,
                       const double *d1, const double *r, double h, double *term) {
  int k = 0;
#ifdef MIRVO_LANES
  for (; k + kLanes <= count; k += kLanes) cell_slopes<Lanes>(y0, y1, d0, d1, r, k, h, term);
#endif
  for (; k < count; k++) cell_slopes<double>(y0, y1, d0, d1, r, k, h, term);
  for (k = 0; k < count; k++) term[k] = -std::log(term[k]);
}

namespace {

// The gradient of the cell's level xi(r) in the residual, its ends and
// end slopes.
CellGradient level_gradient(const SmoothCell &c, double r) {
  const double delta = c.y1 - c.y0;
  const double Y = (r - c.y0) / delta;
  if (!proper(c)) return {1 / delta, (Y - 1) / delta, -Y / delta, 0, 0};
  const Relative rel = relative(c);
  const double a0 = rel.a0, a1 = rel.a1, c2 = a0 + a1 - 2;
  const double xi = cell_level(c, r);
  const double t = xi * (1 - xi);
  const double P = a1 * xi * xi + 2 * t + a0 * (1 - xi) * (1 - xi);
  const double D = 1 + c2 * t;
  const double xi_Y = D * D / P, xi_a0 = -(1 - Y) * t * D / P, xi_a1 = Y * t * D / P;
  const double scaled = xi_a0 * a0 + xi_a1 * a1;
  return {xi_Y / delta, (xi_Y * (Y - 1) + scaled) / delta, (-xi_Y * Y - scaled) / delta,
          xi_a0 * rel.inv_s, xi_a1 * rel.inv_s};
}

// What every block of a gradient pass reads: the slopes of the base
// quantile at the curves' grid values, and (lambda base) their slopes in
// the tail weights.
struct GradientTables {
  GradientTables(const LikInput &in) {
    const int ngrid = in.model.ngrid;
    for (int j = 0; j < 2; j++) {
      bprime[j].assign(ngrid, 0.0);
      for (int g = 1; g < ngrid - 1; g++) {
        const double u = in.qc[j][g];
        bprime[j][g] = std::exp(log_elasticity(in.base, std::log(u))) / u;
      }
    }
    weights = has_tail_weights(in.base);
    if (weights) {
      dB.assign(4 * ngrid, 0.0);
      for (int g = 1; g < ngrid - 1; g++)
        for (int j = 0; j < 2; j++) {
          const WeightSlopes ws = weight_slopes(in.base, std::log(in.qc[j][g]));
          dB[4 * g + 2 * j] = ws.L[0];
          dB[4 * g + 2 * j + 1] = ws.L[1];
        }
    }
  }
  std::vector<double> bprime[2];
  bool weights = false;    // the base has tail weights
  std::vector<double> dB;  // dB/dl0, dB/dl1 of both curves at each grid point
};

// A response of the gradient costs about four of the likelihood's terms:
// the work that threads_for weighs.
constexpr long long kGradientWork = 4;

// The layout of one block's sums in the scratch of SmoothGradient: mu0,
// log sigma_0 and log sigma_1, the two tail weights, the log-likelihood,
// then q_0, q_1, G_0 and G_1 at every grid point.
enum SumHead { kSumMu0 = 0, kSumLogSigma = 1, kSumLam = 3, kSumLoglik = 5, kSumHead = 6 };

inline size_t sums_stride(int ngrid) { return kSumHead + 4 * static_cast<size_t>(ngrid); }

// The coefficients' sums after a block's others: one a covariate with x.
inline size_t beta_count(const SmoothGradient &g) { return g.x ? g.nvar : 0; }

// Summed over the gradient's blocks, dl/dbeta is cross_obs's sum over its
// own blocks, bit for bit, while the two blocks are the same.
static_assert(kGradientBlock == kCrossBlock, "the gradient's blocks are cross_obs's");

// One block's sums, in place in the scratch.
struct BlockSums {
  BlockSums(double *v, int ngrid)
      : mu0(v + kSumMu0), log_sigma(v + kSumLogSigma), lam(v + kSumLam), loglik(v + kSumLoglik),
        q{v + kSumHead, v + kSumHead + ngrid}, G{v + kSumHead + 2 * ngrid, v + kSumHead + 3 * ngrid} {}
  double *mu0, *log_sigma, *lam, *loglik;
  double *q[2], *G[2];
};

// Entries e0 .. e1 - 1 of the sums of `count` blocks (stride apart in v)
// added in block order onto out, or, for the first blocks of a pass
// (first), into it from the first block's: each entry on its own, so
// entries may be shared among threads.
void add_block_sums(const double *v, int count, size_t stride, bool first, size_t e0,
                    size_t e1, double *out) {
  int b = 0;
  if (first) {
    for (size_t e = e0; e < e1; e++) out[e] = v[e];
    b = 1;
  }
  for (; b < count; b++) {
    const double *w = v + b * stride;
    for (size_t e = e0; e < e1; e++) out[e] = out[e] + w[e];
  }
}

// The sums' entries per share of add_block_sums among threads.
constexpr size_t kSumChunk = 256;

// The grid quantiles' share of the sums in q and the tail weights, from
// the sums in G: dl/dq_j[g] gets dl/dG_j[g] sigma_j B'(q_j[g]) and dl/dlam_l
// the sum over g and j of dl/dG_j[g] sigma_j dB(q_j[g])/dlam_l, each
// added once onto what the tails gave directly.
void fold_knots(const LikInput &in, const GradientTables &tab, const BlockSums &all) {
  const int ngrid = in.model.ngrid;
  const double sigma[2] = {in.sigma0, in.sigma1};
  double lam[2] = {0, 0};
  for (int g = 1; g < ngrid - 1; g++)
    for (int j = 0; j < 2; j++) {
      const double dG = sigma[j] * all.G[j][g];
      all.q[j][g] = all.q[j][g] + dG * tab.bprime[j][g];
      if (tab.weights)
        for (int l = 0; l < 2; l++) lam[l] = lam[l] + dG * tab.dB[4 * g + 2 * j + l];
    }
  for (int l = 0; l < 2; l++) all.lam[l] = all.lam[l] + lam[l];
}

// A pass over the observations of one block at a time, accumulating the
// gradient: the per-observation entries into *out, the sums and the block's
// log-likelihood (its terms added in response order) into the block's own
// sums.
class GradientPass {
 public:
  GradientPass(const LikInput &in, const GradientTables &tab, SmoothGradient *out)
      : in_(in), m_(in.model), out_(*out), weights_(tab.weights) {}

  void run(int n0, int n1, double *sums) {
    std::fill(sums, sums + sums_stride(m_.ngrid) + beta_count(out_), 0.0);
    BlockSums block(sums, m_.ngrid);
    gr_ = &block;
    const int base = in_.start ? in_.start[n0] : n0;
    const int count = (in_.start ? in_.start[n1] : n1) - base;
    terms_.resize(count);
    cells_.resize(count);
    upper_cells_.resize(in_.cens ? count : 0);
    response_cells(in_, cells_.data(), in_.cens ? upper_cells_.data() : nullptr, n0, n1);
    // censored terms: their values as the likelihood has them
    if (in_.cens) likelihood_terms(in_, terms_.data(), n0, n1);
    slots_.assign(count, -1);
    if (!in_.cens && options().batch_cells) batch_cells(n0, n1, base);
    const bool keep = out_.x == nullptr;  // the per-observation entries
    if (!keep) dp0x_.resize(n1 - n0);
    for (int n = n0; n < n1; n++) {
      a_[0] = 0.5 - in_.px[n];
      a_[1] = 1 - a_[0];
      w_[0] = in_.sigma0 * a_[0];
      w_[1] = in_.sigma1 * a_[1];
      dw_[0] = dw_[1] = 0;
      double dr_sum = 0;
      const int s = in_.start ? in_.start[n] : n;
      const int len = in_.start ? in_.start[n + 1] - s : 1;
      for (int j = 0; j < len; j++) {
        const int i = s + j;
        const double r = in_.y[i] - in_.mu0 - in_.p0x[n];
        const double wt = in_.weight ? in_.weight[i] : 1.0;
        weight_ = wt;
        double dr = 0;  // times the weight
        const int kind = in_.cens ? in_.cens[i] : kObserved;
        if (kind == kObserved) {
          const double term = response(r, cells_[i - base], slots_[i - base], &dr);
          dr *= wt;
          if (!in_.cens) terms_[i - base] = in_.weight ? (wt == 0 ? 0.0 : wt * term) : term;
        } else {
          const double ru = kind == kInterval ? in_.upper[i] - in_.mu0 - in_.p0x[n] : 0;
          censored(kind, r, cells_[i - base], ru, kind == kInterval ? upper_cells_[i - base] : 0,
                   &dr);
        }
        dr_sum += dr;
      }
      *gr_->mu0 -= dr_sum;
      if (keep) {
        out_.p0x[n] = -dr_sum;
        out_.px[n] = in_.sigma1 * dw_[1] - in_.sigma0 * dw_[0];
      } else {
        dp0x_[n - n0] = -dr_sum;
      }
      gr_->log_sigma[0] += w_[0] * dw_[0];
      gr_->log_sigma[1] += w_[1] * dw_[1];
    }
    if (!keep) cross_block(n0, n1, sums + sums_stride(m_.ngrid));
    double loglik = 0;
    for (int i = 0; i < count; i++) loglik = terms_[i] + loglik;
    *block.loglik = loglik;
    gr_ = nullptr;
  }

 private:
  SmoothObs obs() const { return {m_, in_.base, in_.bq, in_.qc, w_[0], w_[1]}; }

  // The block's share of dl/dbeta into beta, each sum in observation order
  // as cross_obs takes it.
  void cross_block(int n0, int n1, double *beta) const {
    for (int k = 0; k < out_.nvar; k++) {
      const double *a = out_.x[k];
      double s = 0;
      for (int n = n0; n < n1; n++) s = s + a[n] * dp0x_[n - n0];
      beta[k] = s;
    }
  }

  // The proper inner cells of the observed responses of observations n0 ..
  // n1 - 1 (base their first response) scored side by side in batch_,
  // each one's place in slots_.
  void batch_cells(int n0, int n1, int base) {
    const int last = m_.ngrid - 1;
    batch_.reset(static_cast<int>(slots_.size()));
    for (int n = n0; n < n1; n++) {
      // the curve weights as run() has them
      const double a0 = 0.5 - in_.px[n];
      const SmoothObs o{m_, in_.base, in_.bq, in_.qc, in_.sigma0 * a0, in_.sigma1 * (1 - a0)};
      const int s = in_.start ? in_.start[n] : n;
      const int len = in_.start ? in_.start[n + 1] - s : 1;
      for (int i = s; i < s + len; i++) {
        const double r = in_.y[i] - in_.mu0 - in_.p0x[n];
        const int g = cells_[i - base];
        if (std::isnan(r) || g < 2 || g >= last) continue;
        const double q_last = o.quantile(g - 1), q_curr = o.quantile(g);
        if (!(q_curr - q_last > 0)) continue;
        const SmoothCell c = inner_cell(o, g, q_last, q_curr);
        if (proper(c)) slots_[i - base] = batch_.add(c, r);
      }
    }
    score_batch(batch_, m_.incr);
  }

  // The term of residual r in cell g, its derivatives in everything but r
  // accumulated (times the response's weight) and the one in r into *dr;
  // slot: the cell's place in batch_, or -1.
  double response(double r, int g, int slot, double *dr) {
    if (slot >= 0) {
      const double term = batch_.term[slot];
      if (!std::isfinite(term) || r > batch_.y1[slot]) return term;
      const CellGradient cg = batch_.gradient(slot);
      *dr = cg.r;
      cell_gradient(g, cg);
      return term;
    }
    const int last = m_.ngrid - 1;
    const double *k = in_.bq + 2 * m_.ngrid;
    if (std::isnan(r)) return r;
    if (g == 1) return tail(in_.base, r, k, false, dr);
    if (g == last) {
      const double t = tail(mirrored(in_.base), -r, k + 2, true, dr);
      *dr = -*dr;
      return t;
    }
    if (g == 0) return -kInf;
    const SmoothObs o = obs();
    const double q_last = o.quantile(g - 1), q_curr = o.quantile(g);
    const double width = q_curr - q_last;
    if (std::isnan(width)) return kNaN;
    if (!(width > 0)) return -kInf;
    CellGradient cg;
    bool has_gradient;
    const double term =
        inner_term_gradient(inner_cell(o, g, q_last, q_curr), r, m_.lincr, &cg, &has_gradient);
    if (!has_gradient) return term;
    *dr = cg.r;
    cell_gradient(g, cg);
    return term;
  }

  // The gradient cg of a term in inner cell g, in its ends and end slopes,
  // times the response's weight.
  MIRVO_ALWAYS_INLINE void cell_gradient(int g, const CellGradient &cg) {
    if (g - 1 == 1 || g == m_.ngrid - 2) {  // a slope of the tails
      knot(g - 1, weight_ * cg.y0);
      knot(g, weight_ * cg.y1);
      slope(g - 1, weight_ * cg.d0);
      slope(g, weight_ * cg.d1);
    } else {
      inner_knots(g, weight_ * cg.y0, weight_ * cg.y1, weight_ * cg.d0, weight_ * cg.d1);
    }
  }

  // What knot(g - 1, y0), knot(g, y1), slope(g - 1, d0) and slope(g, d1)
  // add when both slopes are central differences: the changes y0, y1,
  // d0 / h2, -d0 / h2, d1 / h2, -d1 / h2 of Q at g - 1, g, g, g - 2, g + 1,
  // g - 1 (h2 = 2 incr), each entry of G and each of the observation's sums
  // in dw_ getting its additions in that order; written out, with dw_ in
  // registers meanwhile (the stores into G could otherwise alias them: each
  // addition would wait for the last one's store).
  void inner_knots(int g, double y0, double y1, double d0, double d1) {
    const double h2 = 2 * m_.incr;
    // (-d) / h2 is -(d / h2) to the bit: rounding is symmetric in sign
    const double e0 = d0 / h2, e1 = d1 / h2;
    const double a[2] = {a_[0], a_[1]};
    const double *bq = in_.bq;
    for (int j = 0; j < 2; j++) {
      double *G = gr_->G[j];
      const double aj = a[j];
      G[g - 1] = (G[g - 1] + y0 * aj) + -e1 * aj;
      G[g] = (G[g] + y1 * aj) + e0 * aj;
      G[g - 2] = G[g - 2] + -e0 * aj;
      G[g + 1] = G[g + 1] + e1 * aj;
      const double *b = bq + j;
      double dw = dw_[j];
      dw = dw + y0 * b[2 * (g - 1)];
      dw = dw + y1 * b[2 * g];
      dw = dw + e0 * b[2 * g];
      dw = dw + -e0 * b[2 * (g - 2)];
      dw = dw + e1 * b[2 * (g + 1)];
      dw = dw + -e1 * b[2 * (g - 1)];
      dw_[j] = dw;
    }
  }

  // A level tau of the model's distribution function and 1 - tau.
  struct Level {
    double lower, upper;
  };

  // The gradient of a censored response's term: log(1 - F(r)) (right),
  // log F(r) (left) or log(F(ru) - F(r)) (interval), F the level.
  void censored(int kind, double r, int g, double ru, int gu, double *dr) {
    if (std::isnan(r) || (kind == kInterval && std::isnan(ru))) return;
    const Level a = level(r, g, 0, dr);
    if (kind == kRight) {
      if (a.upper > 0) level(r, g, -weight_ / a.upper, dr);
    } else if (kind == kLeft) {
      if (a.lower > 0) level(r, g, weight_ / a.lower, dr);
    } else {
      if (!(ru > r)) return;
      const Level b = level(ru, gu, 0, dr);
      const double diff = b.lower <= 0.5 ? b.lower - a.lower : a.upper - b.upper;
      if (!(diff > 0)) return;
      level(r, g, -weight_ / diff, dr);
      level(ru, gu, weight_ / diff, dr);
    }
  }

  // The level of residual r in cell g; with coef nonzero, coef times its
  // gradient accumulated (the part in r into *dr).
  Level level(double r, int g, double coef, double *dr) {
    const int last = m_.ngrid - 1;
    const double *k = in_.bq + 2 * m_.ngrid;
    if (g == 1 || g == last) {
      const bool upper = g != 1;
      const Base b = upper ? mirrored(in_.base) : in_.base;
      const double rr = upper ? -r : r;
      const double *kk = upper ? k + 2 : k;
      const double t = tail_log_level(b, rr, w_[0], w_[1], kk[0], kk[1], m_.lincr, &memo_, upper);
      const double e = std::exp(t);
      const Level lv = upper ? Level{-std::expm1(t), e} : Level{e, -std::expm1(t)};
      if (coef != 0 && e > 0) tail_level_gradient(b, rr, t, kk, upper, upper ? -coef * e : coef * e, dr);
      return lv;
    }
    if (g == 0) return {0, 1};
    const SmoothObs o = obs();
    const double q_last = o.quantile(g - 1), q_curr = o.quantile(g);
    if (r > q_curr) return {1, 0};
    const double xi = smooth_cell_share(o, r, g, q_last, q_curr);
    if (coef != 0 && q_curr > q_last) {
      const SmoothCell c = inner_cell(o, g, q_last, q_curr);
      const CellGradient x = level_gradient(c, r);
      const double ch = coef * m_.incr;
      *dr += ch * x.r;
      knot(g - 1, ch * x.y0);
      knot(g, ch * x.y1);
      slope(g - 1, ch * x.d0);
      slope(g, ch * x.d1);
    }
    return {m_.incr * ((g - 1) + xi), m_.incr * ((last - g) + (1 - xi))};
  }

  // C times the gradient of t = log tau* of the tail of base b at residual
  // rr (-r for the upper tail, whose t is log(1 - tau)).
  void tail_level_gradient(const Base &b, double rr, double t, const double *k, bool upper,
                           double C, double *dr) {
    double S = 0, E[2] = {0, 0}, L[2] = {0, 0};
    bool use[2] = {false, false};
    for (int j = 0; j < 2; j++) {
      if (!(k[j] > 0)) continue;
      const double lv = t + std::log(k[j]);
      E[j] = log_elasticity(b, lv);
      L[j] = lower_quantile(b, lv);
      use[j] = std::isfinite(E[j]) && std::isfinite(L[j]);
      if (w_[j] > 0) S += w_[j] * std::exp(E[j]);
    }
    if (!(S > 0)) return;
    // sum_j w_j L(exp(t + log k_j)) = rr
    *dr += (upper ? -C : C) / S;
    double dl[2] = {0, 0};
    for (int j = 0; j < 2; j++) {
      if (!use[j]) continue;
      dw_[j] += C * (-L[j] / S);
      if (w_[j] > 0) {
        curve_end(j, upper, C * (-w_[j] * std::exp(E[j]) / S));
        if (weights_) {
          const WeightSlopes ws = weight_slopes(b, t + std::log(k[j]));
          for (int l = 0; l < 2; l++) dl[l] += C * (-w_[j] * ws.L[l] / S);
        }
      }
    }
    if (weights_) tail_weights(upper, dl);
  }

  // A change dQ of the grid quantile at inner knot g: into G alone, since
  // Q_g moves with q_j[g] and the tail weights only through G_j[g] =
  // sigma_j B(q_j[g]) (fold_knots).
  void knot(int g, double dQ) {
    for (int j = 0; j < 2; j++) {
      gr_->G[j][g] += dQ * a_[j];
      dw_[j] += dQ * in_.bq[2 * g + j];
    }
  }

  // A change dl of a term in the tail weights (l0, l1) of base b, the
  // model's base or its mirror image (whose weights are swapped).
  void tail_weights(bool mirror, const double *dl) {
    gr_->lam[mirror ? 1 : 0] += dl[0];
    gr_->lam[mirror ? 0 : 1] += dl[1];
  }

  // A change dd of the slope at knot g.
  void slope(int g, double dd) {
    const int last = m_.ngrid - 1;
    if (g == 1 || g == last - 1) {
      // sum of w_j exp(E(log k_j + log incr)) / incr, k_j the slope of the
      // curve (or of its distance to 1) in the outer cell
      const bool lower = g == 1;
      const Base b = lower ? in_.base : mirrored(in_.base);
      const double *k = in_.bq + 2 * m_.ngrid + (lower ? 0 : 2);
      for (int j = 0; j < 2; j++) {
        if (!(k[j] > 0)) continue;
        const double lv = std::log(k[j]) + m_.lincr;
        const double e = std::exp(log_elasticity(b, lv));
        if (w_[j] > 0) {
          const double dlogk = dd * w_[j] * e * elasticity_slope(b, lv) / m_.incr;
          curve_end(j, !lower, dlogk);
          if (weights_) {
            const WeightSlopes ws = weight_slopes(b, lv);
            const double dl[2] = {dd * w_[j] * e * ws.E[0] / m_.incr,
                                  dd * w_[j] * e * ws.E[1] / m_.incr};
            tail_weights(!lower, dl);
          }
        }
        dw_[j] += dd * e / m_.incr;
      }
      return;
    }
    const double h2 = 2 * m_.incr;
    knot(g + 1, dd / h2);
    knot(g - 1, -dd / h2);
  }

  // A change dlogk of the log slope of curve j in the lower outer cell
  // (q_j[1] / incr) or the upper one ((1 - q_j[ngrid - 2]) / incr).
  void curve_end(int j, bool upper, double dlogk) {
    const int g = upper ? m_.ngrid - 2 : 1;
    if (g < 1 || g > m_.ngrid - 2) return;  // two grid points: the ends are fixed
    const double u = in_.qc[j][g];
    gr_->q[j][g] += upper ? -dlogk / (1 - u) : dlogk / u;
  }

  // The term of residual r in the lower outer cell, or the upper one
  // through the mirrored base b and -r, with the slopes k of the curves
  // there.
  double tail(const Base &b, double r, const double *k, bool upper, double *dr) {
    double t;
    const double term =
        tail_log_density(b, r, w_[0], w_[1], k[0], k[1], m_.lincr, &memo_, upper, &t);
    if (!std::isfinite(term)) return term;
    double E[2] = {0, 0}, Ep[2] = {0, 0}, L[2] = {0, 0};
    bool use[2] = {false, false};
    double S = 0, SE = 0;
    for (int j = 0; j < 2; j++) {
      if (!(k[j] > 0)) continue;
      const double lv = t + std::log(k[j]);
      E[j] = log_elasticity(b, lv);
      Ep[j] = elasticity_slope(b, lv);
      L[j] = lower_quantile(b, lv);
      use[j] = std::isfinite(E[j]) && std::isfinite(L[j]);
      if (w_[j] > 0) {
        S += w_[j] * std::exp(E[j]);
        SE += w_[j] * std::exp(E[j]) * Ep[j];
      }
    }
    // l = t - log S(t), with sum_j w_j L(exp(t + log k_j)) = r
    const double l_t = 1 - SE / S;
    *dr = l_t / S;
    if (weights_) {
      double dl[2] = {0, 0};
      for (int j = 0; j < 2; j++) {
        if (!(w_[j] > 0) || !(k[j] > 0)) continue;
        const double lv = t + std::log(k[j]);
        const WeightSlopes ws = weight_slopes(b, lv);
        const double e = std::exp(E[j]);
        for (int l = 0; l < 2; l++)
          dl[l] += weight_ * (-l_t * w_[j] * ws.L[l] / S - w_[j] * e * ws.E[l] / S);
      }
      tail_weights(upper, dl);
    }
    for (int j = 0; j < 2; j++) {
      if (!use[j]) continue;
      const double e = std::exp(E[j]);
      dw_[j] += weight_ * (-l_t * L[j] / S - e / S);
      if (w_[j] > 0)
        curve_end(j, upper, weight_ * (-l_t * w_[j] * e / S - w_[j] * e * Ep[j] / S));
    }
    return term;
  }

  const LikInput &in_;
  const Model &m_;
  SmoothGradient &out_;
  BlockSums *gr_ = nullptr;  // the sums of the block in hand
  bool weights_;
  std::vector<int> cells_, upper_cells_;  // of the block's responses
  std::vector<double> terms_;             // the block's terms
  std::vector<int> slots_;                // of the block's responses in batch_, or -1
  std::vector<double> dp0x_;              // the block's dl/dp0x (with x)
  CellBatch batch_;
  TailMemo memo_;
  double a_[2] = {0, 0}, w_[2] = {0, 0}, dw_[2] = {0, 0};
  double weight_ = 1;
};

}  // namespace

double smooth_gradient(const LikInput &in, SmoothGradient *grad, int blocks_per_round) {
  const int nobs = in.nobs;
  const int ngrid = in.model.ngrid;
  const int total = in.start ? in.start[nobs] : nobs;
  // every entry is written by its block
  const bool keep = grad->x == nullptr;
  grad->p0x.resize(keep ? nobs : 0);
  grad->px.resize(keep ? nobs : 0);
  const GradientTables tab(in);
  const int nblock = nobs == 0 ? 0 : (nobs - 1) / kGradientBlock + 1;
  const size_t stride = sums_stride(ngrid) + beta_count(*grad);
  // the blocks are scored a round at a time and each round's sums added
  // onto the pass's before the next: room for one round's sums, not for
  // every block's
  const int round = std::max(1, std::min(nblock, blocks_per_round));
  std::vector<double> &scratch = grad->block_sums;
  scratch.resize(round * stride);
  std::vector<double> sum(stride, 0.0);
  auto block = [&](GradientPass &pass, int b, int r0) {
    const int n0 = b * kGradientBlock, n1 = std::min(nobs, n0 + kGradientBlock);
    pass.run(n0, n1, scratch.data() + (b - r0) * stride);
  };
  const long nchunk = static_cast<long>((stride + kSumChunk - 1) / kSumChunk);
  auto add_chunk = [&](long k, int r0, int r1) {
    const size_t e0 = k * kSumChunk, e1 = std::min(stride, e0 + kSumChunk);
    add_block_sums(scratch.data(), r1 - r0, stride, r0 == 0, e0, e1, sum.data());
  };
  const int nthreads =
      nblock > 1 ? std::min(nblock, threads_for(kGradientWork * total)) : 1;
  if (nthreads > 1) {
#ifdef _OPENMP
#pragma omp parallel num_threads(nthreads)
    {
      GradientPass pass(in, tab, grad);
      for (int r0 = 0; r0 < nblock; r0 += round) {
        const int r1 = std::min(nblock, r0 + round);
#pragma omp for schedule(dynamic, 1)
        for (int b = r0; b < r1; b++) block(pass, b, r0);
#pragma omp for schedule(static)
        for (long k = 0; k < nchunk; k++) add_chunk(k, r0, r1);
      }
    }
#endif
  } else {
    GradientPass pass(in, tab, grad);
    for (int r0 = 0; r0 < nblock; r0 += round) {
      const int r1 = std::min(nblock, r0 + round);
      for (int b = r0; b < r1; b++) block(pass, b, r0);
      for (long k = 0; k < nchunk; k++) add_chunk(k, r0, r1);
    }
  }
  const BlockSums all(sum.data(), ngrid);
  fold_knots(in, tab, all);
  grad->mu0 = *all.mu0;
  for (int j = 0; j < 2; j++) {
    grad->log_sigma[j] = all.log_sigma[j];
    grad->lam[j] = all.lam[j];
    grad->q[j].assign(all.q[j], all.q[j] + ngrid);
    grad->G[j].assign(all.G[j], all.G[j] + ngrid);
  }
  const double *beta = sum.data() + sums_stride(ngrid);
  grad->beta.assign(beta, beta + beta_count(*grad));
  return *all.loglik;
}

}  // namespace mirvo_core
