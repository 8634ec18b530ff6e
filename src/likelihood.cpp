#include "likelihood.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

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

// ---- brackets of many responses at once ---------------------------------
//
// Where the quantiles of an observation, Q_g = w0 a_g + w1 b_g, are
// nondecreasing and never NaN, "r > Q_g" holds on a prefix of the grid, so
// the cell that the walk reaches is found by any search of that prefix.
// The search below is a bisection of fixed length (the same steps for
// every response, the step taken by arithmetic rather than a branch) run
// on a group of responses side by side, so that their comparisons overlap
// instead of waiting on mispredicted branches; the terms are then scored
// in response order as the walk scores them.

// Responses per group of the search.
constexpr int kSearchGroup = 64;

// Groups whose hints go unchecked after a group in which most missed.
constexpr int kHintRest = 15;

// Observations per chunk of the threaded pass.
constexpr int kChunkObservations = 512;

// Whether every Q_g of the cached rows is free of NaN for weights in a
// given range: the rows (a_g, b_g) as the cache holds them.
struct RowRange {
  double largest = 0;    // the largest finite |a_g|, |b_g|
  bool infinite = false; // some entry is infinite
  bool usable = true;    // no entry is NaN, and no g has a_g, b_g infinite
                         // with opposite signs
};

RowRange row_range(const double *bq, int ngrid) {
  RowRange rr;
  for (int g = 0; g < ngrid; g++) {
    const double a = bq[2 * g], b = bq[2 * g + 1];
    if (std::isnan(a) || std::isnan(b)) rr.usable = false;
    if (std::isinf(a) && std::isinf(b) && (a > 0) != (b > 0)) rr.usable = false;
    for (const double v : {a, b}) {
      if (std::isinf(v))
        rr.infinite = true;
      else
        rr.largest = std::max(rr.largest, std::fabs(v));
    }
  }
  return rr;
}

// Whether weights w0, w1 >= 0 (finite) keep every w0 a_g + w1 b_g free of
// NaN: no product 0 x Inf, and no product that overflows (a finite sum of
// finite products can overflow, but only to an infinity of its own sign).
// Multiplication by a weight >= 0 and addition are monotone, so the
// quantiles are then nondecreasing with the rows.
inline bool search_safe(const RowRange &rr, double w0, double w1) {
  if (!rr.usable) return false;
  if (rr.infinite && !(w0 > 0 && w1 > 0)) return false;
  return std::isfinite(w0 * rr.largest) && std::isfinite(w1 * rr.largest);
}

// A group of responses on their way through the search.
struct SearchGroup {
  int count = 0;
  double r[kSearchGroup], w0[kSearchGroup], w1[kSearchGroup];
  int cell[kSearchGroup];
  bool first[kSearchGroup];  // the first response of its observation
  // the cells' ends, and the smooth likelihood's proper inner cells: each
  // response's place among them (or -1), their ends, slopes and terms
  double q_last[kSearchGroup], q_curr[kSearchGroup];
  int slot[kSearchGroup];
  double y0[kSearchGroup], y1[kSearchGroup], d0[kSearchGroup], d1[kSearchGroup],
      res[kSearchGroup], term[kSearchGroup];
};

// The group's responses in proper inner cells of the smooth likelihood
// (their cells and ends found), scored side by side: the terms CellScore
// gives them.
void smooth_group(const LikInput &in, SearchGroup &G) {
  const Model &m = in.model;
  int count = 0;
  for (int j = 0; j < G.count; j++) {
    G.slot[j] = -1;
    const int g = G.cell[j];
    const double r = G.r[j], q_last = G.q_last[j], q_curr = G.q_curr[j];
    if (std::isnan(r) || g == 1 || g == m.ngrid - 1 || !smooth_inner(m, g)) continue;
    if (!(q_curr - q_last > 0)) continue;
    const SmoothObs o{m, in.base, in.bq, in.qc, G.w0[j], G.w1[j]};
    const SmoothCell c = inner_cell(o, g, q_last, q_curr);
    if (!proper_cell(c)) continue;
    G.y0[count] = c.y0;
    G.y1[count] = c.y1;
    G.d0[count] = c.d0;
    G.d1[count] = c.d1;
    G.res[count] = r;
    G.slot[j] = count++;
  }
  proper_cell_terms(count, G.y0, G.y1, G.d0, G.d1, G.res, m.incr, G.term);
}

// The cell of each response of the group: the first g in [0, ngrid - 1)
// with !(r > Q_g), or ngrid - 1.  With hints (where each response's cell
// was last found, from the group's first response), the hints become the
// cells found; with check_hints too, a response still in its hinted cell
// needs two quantiles, and only the others are searched.  Gives the
// responses searched.
int search_group(SearchGroup &G, const double *bq, int ngrid, int *hint, bool check_hints) {
  const int count = G.count, last = ngrid - 1;
  auto Q = [&](int k, int g) { return G.w0[k] * bq[2 * g] + G.w1[k] * bq[2 * g + 1]; };
  int todo[kSearchGroup];  // the responses to search
  int ntodo = 0;
  if (hint && check_hints) {
    for (int k = 0; k < count; k++) {
      const int h = std::min(std::max(hint[k], 0), last);
      const double r = G.r[k];
      const bool above_last = h == 0 || r > Q(k, std::max(h - 1, 0));
      const bool within = h == last || !(r > Q(k, h));
      G.cell[k] = h;
      todo[ntodo] = k;
      ntodo += static_cast<int>(!(above_last && within));
    }
  } else {
    ntodo = count;
  }
  // The answer of each lies in [cell, cell + len]; of response at(t) for
  // t < n.
  auto bisect = [&](int n, auto at) {
    for (int t = 0; t < n; t++) G.cell[at(t)] = 0;
    int len = ngrid - 1;
    while (len > 1) {
      const int half = len / 2;
      for (int t = 0; t < n; t++) {
        const int k = at(t);
        G.cell[k] += half * static_cast<int>(G.r[k] > Q(k, G.cell[k] + half));
      }
      len -= half;
    }
    for (int t = 0; t < n; t++) {
      const int k = at(t);
      G.cell[k] += static_cast<int>(G.r[k] > Q(k, G.cell[k]));
    }
  };
  if (hint && check_hints)
    bisect(ntodo, [&](int t) { return todo[t]; });
  else
    bisect(count, [](int t) { return t; });
  if (hint)
    for (int k = 0; k < count; k++) hint[k] = G.cell[k];
  return ntodo;
}

// The terms of observations n0 .. n1 - 1 in response order, through
// emit(i, term) with i counted from the first response of n0.  Groups of
// responses are searched together where that finds the cells of the walk;
// every other observation goes through observation_terms.
template <class Emit>
void range_terms(const LikInput &in, int n0, int n1, int toPrint, TailMemo *memo,
                 const RowRange *rows, Emit emit) {
  const int base = first_of(in, n0);
  auto one = [&](int n) {
    const int s = first_of(in, n) - base;
    observation_terms(n, in, toPrint, memo, [&](int j, double v) { emit(s + j, v); });
  };
  if (!rows) {
    for (int n = n0; n < n1; n++) one(n);
    return;
  }
  const Model &m = in.model;
  const int ngrid = m.ngrid;
  const double *bq = in.bq;
  const double *k = scores_tails(in.base) ? bq + 2 * ngrid : nullptr;
  const bool smooth = in.base.smooth;
  const int last = ngrid - 1;
  SearchGroup G;
  int emitted = 0;  // responses emitted, from the first of n0
  // Scores the group in order: a later response of an observation is never
  // in a lower cell than the one before it (the walk goes on from there),
  // also when the observation goes on from the group before.
  int g = 0;
  int skip_checks = 0;  // groups left whose hints go unchecked
  auto flush = [&]() {
    // Hints that mostly miss (a pass after a large move, or the first)
    // cost more than they save: checked again after some groups.
    const bool check = skip_checks == 0;
    const int searched = search_group(G, bq, ngrid, in.hint ? in.hint + base + emitted : nullptr,
                                      check);
    if (check)
      skip_checks = 2 * searched > G.count ? kHintRest : 0;
    else
      skip_checks--;
    for (int j = 0; j < G.count; j++) {
      g = G.first[j] ? G.cell[j] : std::max(G.cell[j], g);
      const double w0 = G.w0[j], w1 = G.w1[j];
      G.cell[j] = g;
      G.slot[j] = -1;
      G.q_curr[j] = w0 * bq[2 * g] + w1 * bq[2 * g + 1];
      G.q_last[j] = g == 0 ? 0.0 : w0 * bq[2 * g - 2] + w1 * bq[2 * g - 1];
    }
    // the smooth likelihood's proper inner cells scored side by side, as
    // CellScore scores them one at a time
    if (k && smooth) smooth_group(in, G);
    for (int j = 0; j < G.count; j++) {
      const int gj = G.cell[j];
      const double q_curr = G.q_curr[j], q_last = G.q_last[j];
      // an inner cell of a base without the smooth likelihood is scored
      // by its width, as CellScore scores it
      if (G.slot[j] >= 0) {
        emit(emitted++, G.term[G.slot[j]]);
      } else if (!k || (!smooth && gj != 1 && gj != last)) {
        emit(emitted++, cell_term(m.lincr, G.r[j], gj, q_last, q_curr));
      } else {
        const CellScore score{in, G.w0[j], G.w1[j], k, memo};
        emit(emitted++, score(G.r[j], gj, q_last, q_curr));
      }
    }
    G.count = 0;
  };
  for (int n = n0; n < n1; n++) {
    const double alph = 0.5 - in.px[n];
    const double w0 = in.sigma0 * alph;
    const double w1 = in.sigma1 * (1 - alph);
    const bool sorted = w0 >= 0 && w1 >= 0 && std::isfinite(w0) && std::isfinite(w1);
    if (!sorted || !search_safe(*rows, w0, w1)) {
      if (G.count) flush();
      one(n);
      emitted = first_of(in, n) + count_of(in, n) - base;
      continue;
    }
    const int s = first_of(in, n), len = count_of(in, n);
    const double shift = in.mu0, lin = in.p0x[n];
    for (int j = 0; j < len; j++) {
      if (G.count == kSearchGroup) flush();
      const int c = G.count++;
      G.r[c] = in.y[s + j] - shift - lin;
      G.w0[c] = w0;
      G.w1[c] = w1;
      G.first[c] = j == 0;
    }
  }
  if (G.count) flush();
}

// Whether a pass may search groups of responses together (observations
// whose weights allow it, see search_safe); else every observation takes
// the paths of observation_terms.
bool groups_apply(const LikInput &in, int toPrint) {
  return !toPrint && in.bq && !in.cens && !in.weight && in.mono && options().fast_search;
}

}  // namespace

double likelihood(const LikInput &in, int toPrint, double *terms) {
  const int nobs = in.nobs;
  double loglik = 0;
  const int total = in.start ? in.start[nobs] : nobs;
  // curves that reach 0 or 1 inside the grid: zero density
  if (in.bq && scores_tails(in.base) && !finite_inner_quantiles(in.model, in.bq)) return -kInf;
  const RowRange rr = groups_apply(in, toPrint) ? row_range(in.bq, in.model.ngrid) : RowRange{};
  const RowRange *rows = groups_apply(in, toPrint) ? &rr : nullptr;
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
      const int nchunk = (n1 - n0 + kChunkObservations - 1) / kChunkObservations;
      // The terms are added in response order as their chunks come in:
      // a thread that has scored a chunk adds every chunk done from the
      // first not yet added, unless another thread is adding them, so that
      // the sum (one addition after another) runs beside the chunks still
      // being scored; what is left is added after them.
      auto chunk_start = [&](int c) {
        return first_of(in, std::min(n1, n0 + c * kChunkObservations)) - base;
      };
      std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[nchunk]);
      for (int c = 0; c < nchunk; c++) done[c].store(false, std::memory_order_relaxed);
      std::atomic<bool> adding{false};
      int added = 0;  // chunks added into loglik, while adding is held
      auto add_done = [&]() {
        bool idle = false;
        if (!adding.compare_exchange_strong(idle, true, std::memory_order_acquire)) return;
        for (; added < nchunk && done[added].load(std::memory_order_acquire); added++)
          for (int i = chunk_start(added), e = chunk_start(added + 1); i < e; i++)
            loglik = terms[i] + loglik;
        adding.store(false, std::memory_order_release);
      };
#pragma omp parallel num_threads(nthreads)
      {
        TailMemo memo;
#pragma omp for schedule(dynamic, 1)
        for (int c = 0; c < nchunk; c++) {
          const int a = n0 + c * kChunkObservations;
          const int b = std::min(n1, a + kChunkObservations);
          double *t = terms + (first_of(in, a) - base);
          range_terms(in, a, b, 0, &memo, rows, [t](int i, double v) { t[i] = v; });
          done[c].store(true, std::memory_order_release);
          add_done();
        }
      }
      for (int i = chunk_start(added); i < count; i++) loglik = terms[i] + loglik;
      n0 = n1;
    }
#endif
  } else {
    TailMemo memo;
    range_terms(in, 0, nobs, toPrint, &memo, rows,
                [&loglik](int, double v) { loglik = v + loglik; });
  }
  if (toPrint) Rprintf("skip = %d\n", total);
  return loglik;
}

void likelihood_terms(const LikInput &in, double *terms, int n0, int n1) {
  if (n1 < 0) n1 = in.nobs;
  TailMemo memo;
  const RowRange rr = groups_apply(in, 0) ? row_range(in.bq, in.model.ngrid) : RowRange{};
  range_terms(in, n0, n1, 0, &memo, groups_apply(in, 0) ? &rr : nullptr,
              [terms](int i, double v) { terms[i] = v; });
}

void add_observation_terms(const LikInput &in, int n, int toPrint, double *loglik) {
  double ll = *loglik;
  observation_terms(n, in, toPrint, nullptr, [&ll](int, double v) { ll = v + ll; });
  *loglik = ll;
}

// Each response's cell is the first g with !(r > Q_g) (or the last grid
// point): where an observation's quantiles are sorted and free of NaN
// (search_safe), its responses are searched in groups side by side, as the
// likelihood pass searches them, which finds the same cells as the
// bisection; the other observations take the bisection or the walk.
void response_cells(const LikInput &in, int *cells, int *upper_cells, int n0, int n1) {
  if (n1 < 0) n1 = in.nobs;
  const int ngrid = in.model.ngrid;
  const int base = first_of(in, n0);
  const bool grouped = in.bq && in.mono && !in.cens && options().fast_search;
  const RowRange rr = grouped ? row_range(in.bq, ngrid) : RowRange{};
  SearchGroup G;
  int at[kSearchGroup];    // where each of the group's cells goes
  int hint[kSearchGroup];  // the group's stored cells, then the cells found
  int skip_checks = 0;     // groups left whose stored cells go unchecked
  auto flush = [&]() {
    if (!in.hint) {
      search_group(G, in.bq, ngrid, nullptr, false);
    } else {
      // the stored cells only spare the search where they still hold, as
      // in range_terms: the cells found are the same either way
      for (int k = 0; k < G.count; k++) hint[k] = in.hint[at[k] + base];
      const bool check = skip_checks == 0;
      const int searched = search_group(G, in.bq, ngrid, hint, check);
      if (check)
        skip_checks = 2 * searched > G.count ? kHintRest : 0;
      else
        skip_checks--;
      for (int k = 0; k < G.count; k++) in.hint[at[k] + base] = G.cell[k];
    }
    for (int k = 0; k < G.count; k++) cells[at[k]] = G.cell[k];
    G.count = 0;
  };
  for (int n = n0; n < n1; n++) {
    const double w0 = in.sigma0 * (0.5 - in.px[n]);
    const double w1 = in.sigma1 * (1 - (0.5 - in.px[n]));
    const double *bq = in.bq;
    auto Qg = [=](int g) { return w0 * bq[2 * g] + w1 * bq[2 * g + 1]; };
    const bool sorted = in.mono && w0 >= 0 && w1 >= 0 && std::isfinite(w0) && std::isfinite(w1);
    if (grouped && sorted && search_safe(rr, w0, w1)) {
      const int s = first_of(in, n), len = count_of(in, n);
      for (int j = 0; j < len; j++) {
        if (G.count == kSearchGroup) flush();
        const int c = G.count++;
        G.r[c] = in.y[s + j] - in.mu0 - in.p0x[n];
        G.w0[c] = w0;
        G.w1[c] = w1;
        at[c] = s + j - base;
      }
      continue;
    }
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
  if (G.count) flush();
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
