#include "likelihood.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base.h"
#include "curves.h"
#include "smooth.h"
#include "threads.h"
#include "utility.h"

namespace mirvo_core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline int first_of(const LikInput &in, int n) { return in.start ? in.start[n] : n; }
inline int count_of(const LikInput &in, int n) {
  return in.start ? in.start[n + 1] - in.start[n] : 1;
}

// Term of one response in the cell (q_last, q_curr] reached at grid index g.
// A response outside the grid's range (at or below the lowest grid quantile,
// or above the highest) or in a cell of zero width has probability 0.
inline double cell_term(double lincr, double r, int g, double q_last, double q_curr) {
  const double width = q_curr - q_last;
  if (std::isnan(r) || std::isnan(width)) return kNaN;
  if (g == 0 || r > q_curr || !(width > 0)) return -kInf;
  return lincr - std::log(width);
}

// The terms of one observation's responses.  With a base that scores the
// outer cells by its tail, a response in the first or last cell gets the
// density of that tail (the cache then holds the curves' slopes there);
// otherwise every cell is scored by its width.
struct CellScore {
  const LikInput &in;
  double w0, w1;
  const double *k;  // slopes k0, k1, k0', k1' of the curves' outer cells, or null
  TailMemo *memo;   // what the outer cells' searches share, or null

  double operator()(double r, int g, double q_last, double q_curr) const {
    if (!k) return cell_term(in.model.lincr, r, g, q_last, q_curr);
    const Model &m = in.model;
    if (std::isnan(r)) return kNaN;
    if (g == 1) return tail_log_density(in.base, r, w0, w1, k[0], k[1], m.lincr, memo, false);
    if (g == m.ngrid - 1)
      return tail_log_density(mirrored(in.base), -r, w0, w1, k[2], k[3], m.lincr, memo, true);
    if (in.base.smooth && smooth_inner(m, g))
      return smooth_cell_term(smooth_obs(), r, g, q_last, q_curr);
    return cell_term(m.lincr, r, g, q_last, q_curr);
  }

  // The share of cell g below r, within the grid: linear in r, or the
  // smooth likelihood's level.
  double share(double r, int g, double q_last, double q_curr) const {
    if (k && in.base.smooth && smooth_inner(in.model, g))
      return smooth_cell_share(smooth_obs(), r, g, q_last, q_curr);
    const double width = q_curr - q_last;
    return width > 0 ? (r - q_last) / width : 1.0;
  }

  SmoothObs smooth_obs() const { return {in.model, in.base, in.bq, in.qc, w0, w1}; }
};

// Walks the grid of observation n over its responses, one grid point at a
// time, and hands each response's term to emit(j, term).
template <class Quantile, class Emit>
void walk_observation(int n, const LikInput &in, const CellScore &score, Quantile Qg,
                      int toPrint, Emit emit) {
  const int ngrid = in.model.ngrid;
  const int s = first_of(in, n);
  const int len = count_of(in, n);
  int g = 0;
  double q_curr = Qg(0), q_last = 0;
  for (int j = 0; j < len; j++) {
    const double r = in.y[s + j] - in.mu0 - in.p0x[n];
    while (r > q_curr && g < ngrid - 1) {
      g = g + 1;
      q_last = q_curr;
      q_curr = Qg(g);
    }
    if (toPrint)
      Rprintf("x = %g, r = %g, g = %d, q_brack = [%g, %g]\n", in.px[n], r, g, q_last, q_curr);
    emit(j, score(r, g, q_last, q_curr));
  }
}

// Where the walk from g0 stops for residual r: the first g >= g0 with
// r <= Q_g, or the last grid point.  With nondecreasing grid quantiles
// "r > Q_g" holds on a prefix, so a gallop from the guess h and a bisection
// find the same point.  Also gives the cell's ends as the walk has them:
// q_curr = Q_g, and q_last = Q_{g-1}, or 0 at the first grid point.
template <class Quantile>
int bracket_index(int ngrid, Quantile Qg, double r, int g0, int h, double *q_last,
                  double *q_curr) {
  const int last = ngrid - 1;
  if (h < g0) h = g0;
  if (h > last) h = last;
  int lo = g0 - 1, hi;  // the answer lies in (lo, hi]
  double qlo = 0, qhi = 0;
  bool have_lo = false, have_hi = false;
  const double qh = Qg(h);
  if (r > qh) {
    lo = h;
    qlo = qh;
    have_lo = true;
    for (int step = 1;; step += step) {
      hi = lo + step;
      if (hi >= last) {
        hi = last;
        break;
      }
      qhi = Qg(hi);
      if (!(r > qhi)) {
        have_hi = true;
        break;
      }
      lo = hi;
      qlo = qhi;
    }
  } else {
    hi = h;
    qhi = qh;
    have_hi = true;
    for (int step = 1;; step += step) {
      if (hi == g0) break;
      const int down = hi - step;
      if (down < g0) break;
      const double qd = Qg(down);
      if (r > qd) {
        lo = down;
        qlo = qd;
        have_lo = true;
        break;
      }
      hi = down;
      qhi = qd;
    }
  }
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    const double qm = Qg(mid);
    if (r > qm) {
      lo = mid;
      qlo = qm;
      have_lo = true;
    } else {
      hi = mid;
      qhi = qm;
      have_hi = true;
    }
  }
  *q_curr = have_hi ? qhi : Qg(hi);
  *q_last = hi == 0 ? 0.0 : (have_lo && lo == hi - 1) ? qlo : Qg(hi - 1);
  return hi;
}

// The brackets of the walk found by bracket_index.
template <class Quantile, class Emit>
void search_observation(int n, const LikInput &in, const CellScore &score, Quantile Qg,
                        Emit emit) {
  const int ngrid = in.model.ngrid;
  const int s = first_of(in, n);
  const int len = count_of(in, n);
  int g = 0;
  double q_last = 0, q_curr = 0;
  for (int j = 0; j < len; j++) {
    const double r = in.y[s + j] - in.mu0 - in.p0x[n];
    // A later response in the cell of the previous one needs no search.
    if (j == 0 || r > q_curr) {
      const int guess = in.hint ? in.hint[s + j] : (j == 0 ? (ngrid - 1) / 2 : g);
      g = bracket_index(ngrid, Qg, r, g, guess, &q_last, &q_curr);
      if (in.hint) in.hint[s + j] = g;
    }
    emit(j, score(r, g, q_last, q_curr));
  }
}

// The model's distribution function at a residual, as log F and log(1 - F),
// each computed where it is accurate.
struct LogLevel {
  double lower, upper;
};

// log(exp(a) - exp(b)) for b <= a.
inline double log_diff(double a, double b) {
  if (b == -kInf) return a;
  return a + std::log1p(-std::exp(b - a));
}

inline LogLevel from_lower(double lf) { return {lf, std::log1p(-std::exp(lf))}; }
inline LogLevel from_upper(double ls) { return {std::log1p(-std::exp(ls)), ls}; }

// Censored and weighted responses.  Each response's cell is found on its
// own (a bisection where the grid quantiles are sorted, else a walk from
// the first grid point), so the responses need no order; an observed
// response scores the density of its cell as the walk does, a censored one
// the probability of its range under the same density: the integral of the
// even spread over an inner cell, and of the base's tail over an outer one
// when the base scores the outer cells by its tail.
template <class Quantile>
class CensoredScore {
 public:
  CensoredScore(const LikInput &in, const CellScore &score, Quantile Qg, bool sorted)
      : in_(in), score_(score), Qg_(Qg), sorted_(sorted) {}

  // The term of response i of observation n.
  double term(int i, int n) const {
    const double r = in_.y[i] - in_.mu0 - in_.p0x[n];
    const int kind = in_.cens ? in_.cens[i] : kObserved;
    double t;
    if (kind == kObserved) {
      int g;
      double q_last, q_curr;
      locate(r, &g, &q_last, &q_curr);
      t = score_(r, g, q_last, q_curr);
    } else if (kind == kRight) {
      t = level(r).upper;
    } else if (kind == kLeft) {
      t = level(r).lower;
    } else {
      const double ru = in_.upper[i] - in_.mu0 - in_.p0x[n];
      t = interval_term(r, ru);
    }
    if (!in_.weight) return t;
    const double w = in_.weight[i];
    return w == 0 ? 0.0 : w * t;
  }

 private:
  // The cell of r as the walk from the first grid point finds it.
  void locate(double r, int *g, double *q_last, double *q_curr) const {
    const int ngrid = in_.model.ngrid;
    if (sorted_) {
      *g = bracket_index(ngrid, Qg_, r, 0, (ngrid - 1) / 2, q_last, q_curr);
      return;
    }
    int k = 0;
    double qc = Qg_(0), ql = 0;
    while (r > qc && k < ngrid - 1) {
      k = k + 1;
      ql = qc;
      qc = Qg_(k);
    }
    *g = k;
    *q_last = ql;
    *q_curr = qc;
  }

  // Where a residual lies: its cell, and its share of the cell below it.
  struct Place {
    int g;
    double q_last, q_curr;
    bool inner;    // in a cell scored by its width, within the grid
    double below;  // (r - q_last) / width there
  };

  Place place(double r) const {
    Place p;
    locate(r, &p.g, &p.q_last, &p.q_curr);
    const int last = in_.model.ngrid - 1;
    p.inner = p.g > 0 && !(r > p.q_curr) && !(score_.k && (p.g == 1 || p.g == last));
    p.below = score_.share(r, p.g, p.q_last, p.q_curr);
    return p;
  }

  // log of the probability of (r, ru]: the cells' probabilities counted
  // between two inner cells, else the difference of the smaller tail
  // probabilities.
  double interval_term(double r, double ru) const {
    if (std::isnan(r) || std::isnan(ru)) return kNaN;
    if (!(ru > r)) return -kInf;
    const Place a = place(r), b = place(ru);
    if (a.inner && b.inner)
      return std::log(in_.model.incr * ((b.g - a.g) + (b.below - a.below)));
    const LogLevel lo = level(r, a), hi = level(ru, b);
    return hi.lower <= -M_LN2 ? log_diff(hi.lower, lo.lower) : log_diff(lo.upper, hi.upper);
  }

  LogLevel level(double r) const {
    if (std::isnan(r)) return {kNaN, kNaN};
    return level(r, place(r));
  }

  LogLevel level(double r, const Place &p) const {
    const Model &m = in_.model;
    const int last = m.ngrid - 1;
    const int g = p.g;
    const double q_last = p.q_last, q_curr = p.q_curr;
    if (score_.k) {
      if (g == 1)
        return from_lower(tail_log_level(in_.base, r, score_.w0, score_.w1, score_.k[0],
                                         score_.k[1], m.lincr, score_.memo, false));
      if (g == last)
        return from_upper(tail_log_level(mirrored(in_.base), -r, score_.w0, score_.w1,
                                         score_.k[2], score_.k[3], m.lincr, score_.memo, true));
    }
    if (g == 0) return {-kInf, 0.0};      // at or below the lowest grid quantile
    if (r > q_curr) return {0.0, -kInf};  // above the highest
    const double width = q_curr - q_last;
    const double below = score_.share(r, g, q_last, q_curr);
    const double above =
        !(width > 0) ? 0.0 : score_.k && in_.base.smooth ? 1 - below : (q_curr - r) / width;
    return {std::log(m.incr * ((g - 1) + below)), std::log(m.incr * ((last - g) + above))};
  }

  const LikInput &in_;
  const CellScore &score_;
  Quantile Qg_;
  bool sorted_;
};

template <class Quantile, class Emit>
void censored_observation(int n, const LikInput &in, const CellScore &score, Quantile Qg,
                          bool sorted, Emit emit) {
  const int s = first_of(in, n);
  const int len = count_of(in, n);
  const CensoredScore<Quantile> cs(in, score, Qg, sorted);
  for (int j = 0; j < len; j++) emit(j, cs.term(s + j, n));
}

// Terms of observation n through the fastest path that gives the same bits.
template <class Emit>
void observation_terms(int n, const LikInput &in, int toPrint, TailMemo *memo, Emit emit) {
  const double alph = 0.5 - in.px[n];
  const double w0 = in.sigma0 * alph;
  const double w1 = in.sigma1 * (1 - alph);
  if (in.cens || in.weight) {
    if (in.bq) {
      const double *bq = in.bq;
      const CellScore score{in, w0, w1,
                            scores_tails(in.base) ? bq + 2 * in.model.ngrid : nullptr, memo};
      auto Qg = [=](int g) { return w0 * bq[2 * g] + w1 * bq[2 * g + 1]; };
      const bool sorted = in.mono && w0 >= 0 && w1 >= 0 && std::isfinite(w0) &&
                          std::isfinite(w1);
      censored_observation(n, in, score, Qg, sorted, emit);
    } else {
      double **c = in.qc;
      const CellScore score{in, w0, w1, nullptr, nullptr};
      auto Qg = [=](int g) {
        return w0 * cauchy_quantile(c[0][g]) + w1 * cauchy_quantile(c[1][g]);
      };
      censored_observation(n, in, score, Qg, false, emit);
    }
    return;
  }
  if (in.bq) {
    const double *bq = in.bq;
    const CellScore score{in, w0, w1, scores_tails(in.base) ? bq + 2 * in.model.ngrid : nullptr,
                          memo};
    auto Qg = [=](int g) { return w0 * bq[2 * g] + w1 * bq[2 * g + 1]; };
    const bool sorted = in.mono && w0 >= 0 && w1 >= 0 && std::isfinite(w0) &&
                        std::isfinite(w1) && options().fast_search;
    if (sorted && !toPrint)
      search_observation(n, in, score, Qg, emit);
    else
      walk_observation(n, in, score, Qg, toPrint, emit);
  } else {
    // Quantiles on the fly: only for the original model's base.
    double **c = in.qc;
    const CellScore score{in, w0, w1, nullptr, nullptr};
    auto Qg = [=](int g) { return w0 * cauchy_quantile(c[0][g]) + w1 * cauchy_quantile(c[1][g]); };
    walk_observation(n, in, score, Qg, toPrint, emit);
  }
}

}  // namespace

double likelihood(const LikInput &in, int toPrint, double *terms) {
  const int nobs = in.nobs;
  double loglik = 0;
  const int total = in.start ? in.start[nobs] : nobs;
  // curves that reach 0 or 1 inside the grid: zero density
  if (in.bq && scores_tails(in.base) && !finite_inner_quantiles(in.model, in.bq)) return -kInf;
  const int nthreads = threads_for(total);
  if (!toPrint && in.bq && terms && nthreads > 1) {
#ifdef _OPENMP
    for (int n0 = 0; n0 < nobs;) {
      // Observations n0 .. n1 - 1 with at most kTermBlock responses (or one
      // observation, when it alone has more).
      int n1 = n0 + 1;
      const int base = first_of(in, n0);
      if (in.start) {
        while (n1 < nobs && in.start[n1 + 1] - base <= kTermBlock) n1++;
      } else {
        n1 = std::min(nobs, n0 + kTermBlock);
      }
      const int count = first_of(in, n1 - 1) + count_of(in, n1 - 1) - base;
      // Chunks handed out as threads come free, so that one thread slowed
      // down by another process delays one chunk, not a share of the block.
#pragma omp parallel num_threads(nthreads)
      {
        TailMemo memo;
#pragma omp for schedule(dynamic, 512)
        for (int n = n0; n < n1; n++) {
          double *t = terms + (first_of(in, n) - base);
          observation_terms(n, in, 0, &memo, [t](int j, double v) { t[j] = v; });
        }
      }
      for (int i = 0; i < count; i++) loglik = terms[i] + loglik;
      n0 = n1;
    }
#endif
  } else {
    TailMemo memo;
    for (int n = 0; n < nobs; n++)
      observation_terms(n, in, toPrint, &memo,
                        [&loglik](int, double v) { loglik = v + loglik; });
  }
  if (toPrint) Rprintf("skip = %d\n", total);
  return loglik;
}

void likelihood_terms(const LikInput &in, double *terms, int n0, int n1) {
  if (n1 < 0) n1 = in.nobs;
  TailMemo memo;
  const int base = first_of(in, n0);
  for (int n = n0; n < n1; n++) {
    double *t = terms + (first_of(in, n) - base);
    observation_terms(n, in, 0, &memo, [t](int j, double v) { t[j] = v; });
  }
}

void add_observation_terms(const LikInput &in, int n, int toPrint, double *loglik) {
  double ll = *loglik;
  observation_terms(n, in, toPrint, nullptr, [&ll](int, double v) { ll = v + ll; });
  *loglik = ll;
}

void response_cells(const LikInput &in, int *cells, int *upper_cells, int n0, int n1) {
  if (n1 < 0) n1 = in.nobs;
  const int ngrid = in.model.ngrid;
  const int base = first_of(in, n0);
  for (int n = n0; n < n1; n++) {
    const double w0 = in.sigma0 * (0.5 - in.px[n]);
    const double w1 = in.sigma1 * (1 - (0.5 - in.px[n]));
    const double *bq = in.bq;
    auto Qg = [=](int g) { return w0 * bq[2 * g] + w1 * bq[2 * g + 1]; };
    const bool sorted = in.mono && w0 >= 0 && w1 >= 0 && std::isfinite(w0) && std::isfinite(w1);
    auto cell = [&](double r) {
      double q_last, q_curr;
      if (sorted) return bracket_index(ngrid, Qg, r, 0, (ngrid - 1) / 2, &q_last, &q_curr);
      int g = 0;
      while (r > Qg(g) && g < ngrid - 1) g++;
      return g;
    };
    const int s = first_of(in, n), len = count_of(in, n);
    for (int j = 0; j < len; j++) {
      const int i = s + j;
      cells[i - base] = cell(in.y[i] - in.mu0 - in.p0x[n]);
      if (upper_cells && in.cens && in.cens[i] == kInterval)
        upper_cells[i - base] = cell(in.upper[i] - in.mu0 - in.p0x[n]);
    }
  }
}

double log_posterior(const Model &m, double loglik, const double *b2, const double *rxi,
                     double logdetR, const double *proj) {
  double lp = loglik + Rf_dgamma(b2[0], m.nuBp, m.muBp, 1);
  lp = lp + Rf_dgamma(b2[1], m.nuBa, m.muBa, 1);
  lp = lp - logdetR;
  lp = lp - 0.5 * (m.nnode + m.nuL) * std::log(1 + ss(const_cast<double *>(rxi), m.nnode) / m.muL);
  if (m.normal_projection_prior)
    lp = lp - 0.5 * ss(const_cast<double *>(proj), m.nvar);
  else
    lp = lp - 0.5 * (m.nvar + 1) * std::log(1 + ss(const_cast<double *>(proj), m.nvar));
  return lp;
}

}  // namespace mirvo_core
