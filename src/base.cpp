#include "base.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cauchy.h"

namespace mirvo_core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793238462643383279502884;

// log(exp(a) + exp(b)) without overflow.
double log_add(double a, double b) {
  if (a == -kInf) return b;
  if (b == -kInf) return a;
  if (a == b) return a + std::log(2.0);  // also for two infinities
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// (exp(l x) - 1) / l, and x at l = 0.
double box_cox(double l, double x) { return l == 0 ? x : std::expm1(l * x) / l; }

}  // namespace

Base mirrored(const Base &b) {
  Base m = b;
  m.lam[0] = b.lam[1];
  m.lam[1] = b.lam[0];
  return m;
}

double tail_weight_prior(const Base &b, const double *lam) {
  double lp = 0;
  for (int j = 0; j < 2; j++) {
    if (!(lam[j] > kTailWeightMin && lam[j] < kTailWeightMax)) return -kInf;
    const double z = lam[j] / b.lam_sd;
    lp -= 0.5 * z * z;
  }
  return lp;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the Cauchy (the clamped one shares its tail) ----

double clamped_cauchy_quantile(const Base &, double u) { return cauchy_quantile(u); }
double cauchy_base_quantile(const Base &, double u) { return cauchy_qt(u); }
// tan(pi (v - 1/2)) = -cot(pi v), accurate for small v
double cauchy_lower(const Base &, double logv) {
  const double v = std::exp(logv);
  return -std::cos(kPi * v) / std::sin(kPi * v);
}
// v B'(v) = pi v / sin(pi v)^2
double cauchy_elasticity(const Base &, double logv) {
  const double v = std::exp(logv);
  const double s = std::sin(kPi * v);
  return std::log(kPi) + logv - 2 * std::log(s);
}
// F(x) = atan2(1, -x) / pi, accurate far into the lower tail
double cauchy_log_cdf(const Base &, double x) { return std::log(std::atan2(1.0, -x) / kPi); }
double cauchy_log_density(const Base &, double x) { return -std::log(kPi) - std::log1p(x * x); }

// ---- the logistic ----

double logistic_quantile(const Base &, double u) { return std::log(u) - std::log1p(-u); }
double logistic_lower(const Base &, double logv) { return logv - std::log1p(-std::exp(logv)); }
// B'(v) = 1 / (v (1 - v))
double logistic_elasticity(const Base &, double logv) { return -std::log1p(-std::exp(logv)); }
double logistic_log_cdf(const Base &, double x) {
  return x < 0 ? x - std::log1p(std::exp(x)) : -std::log1p(std::exp(-x));
}
double logistic_log_density(const Base &, double x) {
  const double a = -std::fabs(x);
  return a - 2 * std::log1p(std::exp(a));
}

// ---- the normal ----

double normal_quantile(const Base &, double u) { return Rf_qnorm5(u, 0.0, 1.0, 1, 0); }
double normal_lower(const Base &, double logv) { return Rf_qnorm5(logv, 0.0, 1.0, 1, 1); }
double normal_elasticity(const Base &, double logv) {
  return logv - Rf_dnorm4(Rf_qnorm5(logv, 0.0, 1.0, 1, 1), 0.0, 1.0, 1);
}
double normal_log_cdf(const Base &, double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 1); }
double normal_log_density(const Base &, double x) { return Rf_dnorm4(x, 0.0, 1.0, 1); }

// ---- Student's t ----

double student_quantile(const Base &b, double u) { return Rf_qt(u, b.dof, 1, 0); }
double student_lower(const Base &b, double logv) { return Rf_qt(logv, b.dof, 1, 1); }
double student_elasticity(const Base &b, double logv) {
  return logv - Rf_dt(Rf_qt(logv, b.dof, 1, 1), b.dof, 1);
}
double student_log_cdf(const Base &b, double x) { return Rf_pt(x, b.dof, 1, 1); }
double student_log_density(const Base &b, double x) { return Rf_dt(x, b.dof, 1); }

// ---- the generalised lambda family (no distribution function) ----

double lambda_quantile(const Base &b, double u) {
  return box_cox(b.lam[0], std::log(u)) - box_cox(b.lam[1], std::log1p(-u));
}
double lambda_lower(const Base &b, double logv) {
  return box_cox(b.lam[0], logv) - box_cox(b.lam[1], std::log1p(-std::exp(logv)));
}
// v B'(v) = v^l0 + v (1 - v)^(l1 - 1)
double lambda_elasticity(const Base &b, double logv) {
  return log_add(b.lam[0] * logv, logv + (b.lam[1] - 1) * std::log1p(-std::exp(logv)));
}

// ---- the Laplace (double exponential) ----

double laplace_quantile(const Base &, double u) {
  return u < 0.5 ? std::log(2 * u) : -std::log(2 * (1 - u));
}
double laplace_lower(const Base &, double logv) {
  const double v = std::exp(logv);
  return v < 0.5 ? std::log(2.0) + logv : -std::log(2 * (1 - v));
}
// B'(v) = 1 / v below the median, 1 / (1 - v) above it
double laplace_elasticity(const Base &, double logv) {
  const double v = std::exp(logv);
  return v < 0.5 ? 0 : logv - std::log1p(-v);
}
double laplace_log_cdf(const Base &, double x) {
  return x < 0 ? x - std::log(2.0) : std::log1p(-0.5 * std::exp(-x));
}
double laplace_log_density(const Base &, double x) { return -std::log(2.0) - std::fabs(x); }

// The base table, one row per BaseKind in its order.
constexpr BaseInfo kBases[] = {
    {"clamped_cauchy", "the original model's Cauchy, clamped to +-1e10, outer cells linear",
     false, false, 0, false, clamped_cauchy_quantile, cauchy_lower, cauchy_elasticity,
     cauchy_log_cdf, cauchy_log_density},
    {"cauchy", "Cauchy: the heaviest tails", true, false, 0, true, cauchy_base_quantile,
     cauchy_lower, cauchy_elasticity, cauchy_log_cdf, cauchy_log_density},
    {"logistic", "logistic: exponential tails", true, false, 0, true, logistic_quantile,
     logistic_lower, logistic_elasticity, logistic_log_cdf, logistic_log_density},
    {"normal", "normal: the lightest unbounded tails", true, false, 0, true, normal_quantile,
     normal_lower, normal_elasticity, normal_log_cdf, normal_log_density},
    {"t", "Student's t with df degrees of freedom (its quantile function is slow)", true, true,
     0, true, student_quantile, student_lower, student_elasticity, student_log_cdf,
     student_log_density},
    {"lambda", "generalised lambda: both tail weights sampled, so the data choose the tails",
     true, false, 2, true, lambda_quantile, lambda_lower, lambda_elasticity, nullptr, nullptr},
    {"laplace", "Laplace (double exponential): exponential tails, a peak at the median", true,
     false, 0, true, laplace_quantile, laplace_lower, laplace_elasticity, laplace_log_cdf,
     laplace_log_density},
};
static_assert(sizeof kBases / sizeof kBases[0] == kBaseCount, "one row per base");

}  // namespace

const BaseInfo &base_info(BaseKind kind) { return kBases[static_cast<int>(kind)]; }

double base_quantile(const Base &b, double u) { return base_info(b).quantile(b, u); }

double lower_quantile(const Base &b, double logv) { return base_info(b).lower_quantile(b, logv); }

double log_elasticity(const Base &b, double logv) {
  return base_info(b).log_elasticity(b, logv);
}

double log_cdf(const Base &b, double x) {
  const BaseInfo &info = base_info(b);
  return info.log_cdf ? info.log_cdf(b, x) : kNaN;
}

double log_density(const Base &b, double x) {
  const BaseInfo &info = base_info(b);
  return info.log_density ? info.log_density(b, x) : kNaN;
}

namespace {

// The lower quantile L(v) from log v and the log elasticity there, together:
// the lambda base shares log(1 - v) between the two, computed as each of
// lambda_lower and lambda_elasticity computes it, so both are the same bits
// as those functions give.
void lower_and_elasticity(const Base &b, double logv, double *lower, double *elasticity) {
  if (b.kind == BaseKind::lambda) {
    const double log_upper = std::log1p(-std::exp(logv));
    *lower = box_cox(b.lam[0], logv) - box_cox(b.lam[1], log_upper);
    *elasticity = log_add(b.lam[0] * logv, logv + (b.lam[1] - 1) * log_upper);
    return;
  }
  *lower = lower_quantile(b, logv);
  *elasticity = log_elasticity(b, logv);
}

// The values of one curve at a point of the tail's search that does not
// depend on the response: the lower quantile and exp of the elasticity.
struct MemoPoint {
  double lower[2];
  double slope[2];
  unsigned char known = 0;  // bit j: lower[j]; bit 2 + j: slope[j] too
};

}  // namespace

// The memo of the points of the outer cell's search that every response
// shares: the steps down from the top of the cell and the first Newton
// point after each, for one base, one pair of slopes and one cell.
struct TailMemo::Points {
  double lam[2] = {0, 0}, k[2] = {0, 0}, log_incr = 0, dof = 0;
  BaseKind kind = BaseKind::count;
  double logk[2] = {0, 0};
  MemoPoint step[kTailMemoPoints], start[kTailMemoPoints];

  bool matches(const Base &b, double k0, double k1, double li) const {
    return kind == b.kind && same(dof, b.dof) && same(lam[0], b.lam[0]) && same(lam[1], b.lam[1]) &&
           same(k[0], k0) && same(k[1], k1) && same(log_incr, li);
  }
  static bool same(double a, double c) { return std::memcmp(&a, &c, sizeof a) == 0; }

  void reset(const Base &b, double k0, double k1, double li) {
    kind = b.kind;
    dof = b.dof;
    lam[0] = b.lam[0];
    lam[1] = b.lam[1];
    k[0] = k0;
    k[1] = k1;
    log_incr = li;
    for (int j = 0; j < 2; j++) logk[j] = k[j] > 0 ? std::log(k[j]) : 0;
    for (int i = 0; i < kTailMemoPoints; i++) step[i].known = start[i].known = 0;
  }
};

TailMemo::TailMemo() : points_(new Points[2]) {}
TailMemo::~TailMemo() = default;

TailMemo::Points *TailMemo::points(bool upper, const Base &b, double k0, double k1,
                                   double log_incr) {
  Points &p = points_[upper ? 1 : 0];
  if (!p.matches(b, k0, k1, log_incr)) p.reset(b, k0, k1, log_incr);
  return &p;
}

namespace {

// The curves with weight in the outer cell, and the quantile function of
// the cell at a point, from the memo where the point is one of the
// response-free ones.
struct TailCurves {
  const Base &b;
  double r;
  double w[2], logk[2];
  int curve[2];  // which of the two curves
  int n = 0;
  TailMemo::Points *memo;

  // h(tt) = Q(exp(tt)) - r, as w[0] L(..) - r + w[1] L(..), with the
  // lower quantiles from slot (or computed at tt when slot is null).
  double h(double tt, MemoPoint *slot) const {
    double v = w[0] * lower(tt, 0, slot) - r;
    if (n == 2) v += w[1] * lower(tt, 1, slot);
    return v;
  }
  double lower(double tt, int c, MemoPoint *slot) const {
    if (!slot) return lower_quantile(b, tt + logk[c]);
    const int j = curve[c];
    if (!(slot->known & (1u << j))) {
      slot->lower[j] = lower_quantile(b, tt + logk[c]);
      slot->known |= 1u << j;
    }
    return slot->lower[j];
  }
  // h(tt) and its derivative in tt, the sum of w exp(elasticity).
  void newton(double tt, MemoPoint *slot, double *hv, double *dh) const {
    double L[2] = {0, 0}, D[2] = {0, 0};
    for (int c = 0; c < n; c++) {
      const int j = curve[c];
      if (slot && (slot->known & (4u << j))) {
        L[c] = slot->lower[j];
        D[c] = slot->slope[j];
        continue;
      }
      double e;
      lower_and_elasticity(b, tt + logk[c], &L[c], &e);
      D[c] = std::exp(e);
      if (slot) {
        slot->lower[j] = L[c];
        slot->slope[j] = D[c];
        slot->known |= (1u << j) | (4u << j);
      }
    }
    double v = w[0] * L[0] - r;
    if (n == 2) v += w[1] * L[1];
    *hv = v;
    double d = w[0] * D[0];
    if (n == 2) d += w[1] * D[1];
    *dh = d;
  }
};

// The level of r in the lower outer cell and the log density there:
// *log_tau = log tau* with Q(tau*) = r (incr when r lies above the cell,
// -Inf below a bounded base's support), and the log density 1 / Q'(tau*).
// With a memo, the values at the points of the search that do not depend
// on r are taken from it (the same bits as computing them).
double solve_tail(const Base &b, double r, double w0, double w1, double k0, double k1,
                  double log_incr, double *log_tau, TailMemo::Points *memo) {
  // The curves with weight; a curve that is 0 over the whole cell while it
  // has weight puts the cell at -Inf, where no residual lies, and all of its
  // probability below r.
  TailCurves cv{b, r, {0, 0}, {0, 0}, {0, 0}, 0, memo};
  const double ws[2] = {w0, w1}, ks[2] = {k0, k1};
  *log_tau = log_incr;
  for (int j = 0; j < 2; j++) {
    if (!(ws[j] > 0)) continue;
    if (!(ks[j] > 0)) return -kInf;
    cv.w[cv.n] = ws[j];
    cv.logk[cv.n] = memo ? memo->logk[j] : std::log(ks[j]);
    cv.curve[cv.n] = j;
    cv.n++;
  }
  const int n = cv.n;
  const double *w = cv.w, *logk = cv.logk;
  if (std::isnan(r)) {
    *log_tau = r;
    return r;
  }
  if (n == 0) {
    // every quantile of the cell is 0
    if (!(r >= 0)) *log_tau = -kInf;
    return -kInf;
  }
  const double wsum = n == 2 ? w[0] + w[1] : w[0];
  const double lkmin = n == 2 ? std::min(logk[0], logk[1]) : logk[0];
  const double lkmax = n == 2 ? std::max(logk[0], logk[1]) : logk[0];
  double t, lo, hi;
  MemoPoint *start = nullptr;  // the memo's slot of the first Newton point
  if (!base_info(b).log_cdf) {
    // No distribution function: bracket by stepping down from the cell's
    // upper end, where Q(incr) >= r, until Q < r; a bounded tail may never
    // get there, and then r lies below the support.  The points of the
    // steps are the same for every response.
    hi = log_incr;
    // above the top of the cell (with two grid points, the top of a
    // bounded upper tail) the density is 0
    // (within rounding of the grid's own value of that top)
    if (!(cv.h(hi, memo ? &memo->step[0] : nullptr) >= -1e-9 * (1 + std::fabs(r)))) return -kInf;
    lo = hi - 1;
    int i = 1;
    auto slot = [&](int k) {
      return memo && k < kTailMemoPoints ? &memo->step[k] : nullptr;
    };
    bool below = false;
    for (double step = 1; !(cv.h(lo, slot(i)) < 0); step += step) {
      hi = lo;
      lo = hi - step;
      i++;
      if (lo < -1e4) {
        if (!(cv.h(-std::numeric_limits<double>::max(), nullptr) < 0)) {
          *log_tau = -kInf;
          return -kInf;
        }
        below = true;
        break;
      }
    }
    t = 0.5 * (lo + hi);
    if (memo && !below && i < kTailMemoPoints) start = &memo->start[i];
  } else {
    const double lF = log_cdf(b, r / wsum);
    if (lkmin == lkmax) {
      // Q(tau) = wsum L(k tau): tau = F(r / wsum) / k
      *log_tau = std::min(lF - lkmin, log_incr);
      return lF - lkmin - (std::log(wsum) + log_elasticity(b, lF));
    }
    // w0 L(k0 tau) + w1 L(k1 tau) lies between wsum L(kmin tau) and
    // wsum L(kmax tau), which brackets tau.
    lo = lF - lkmax;
    hi = std::min(lF - lkmin, log_incr);
    t = 0.5 * (lo + hi);
  }
  for (int it = 0; it < 200; it++) {
    double hv, dh;
    cv.newton(t, it == 0 ? start : nullptr, &hv, &dh);
    if (hv == 0) break;
    if (hv < 0)
      lo = t;
    else
      hi = t;
    double next = t - hv / dh;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    const bool done = std::fabs(next - t) <= 1e-13 * (1 + std::fabs(t));
    t = next;
    if (done || !(hi > lo)) break;
  }
  double logd = std::log(w[0]) + log_elasticity(b, t + logk[0]);
  if (n == 2) logd = log_add(logd, std::log(w[1]) + log_elasticity(b, t + logk[1]));
  *log_tau = std::min(t, log_incr);
  return t - logd;
}

}  // namespace

double tail_log_density(const Base &b, double r, double w0, double w1, double k0, double k1,
                        double log_incr, TailMemo *memo, bool upper, double *log_tau) {
  double lt;
  TailMemo::Points *p = memo ? memo->points(upper, b, k0, k1, log_incr) : nullptr;
  const double d = solve_tail(b, r, w0, w1, k0, k1, log_incr, &lt, p);
  if (log_tau) *log_tau = lt;
  return d;
}

double tail_log_level(const Base &b, double r, double w0, double w1, double k0, double k1,
                      double log_incr, TailMemo *memo, bool upper) {
  double log_tau;
  TailMemo::Points *p = memo ? memo->points(upper, b, k0, k1, log_incr) : nullptr;
  solve_tail(b, r, w0, w1, k0, k1, log_incr, &log_tau, p);
  return log_tau;
}

}  // namespace mirvo_core
