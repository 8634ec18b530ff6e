#include "corners.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "correlation.h"
#include "curves.h"
#include "errors.h"
#include "likelihood.h"
#include "moments.h"
#include "utility.h"

namespace mirvo_core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// sum_k v_k L(k_k tau) at s = log tau, and its derivative in s,
// sum_k v_k exp(log elasticity).
void tail_quantile(const Base &b, double s, const double *v, const double *k, int n, double *Q,
                   double *dQ) {
  double q = 0, dq = 0;
  for (int j = 0; j < n; j++) {
    if (!(v[j] > 0)) continue;
    const double lv = std::log(k[j]) + s;
    q += v[j] * lower_quantile(b, lv);
    dq += v[j] * std::exp(log_elasticity(b, lv));
  }
  *Q = q;
  *dQ = dq;
}

}  // namespace

namespace {

// Solves sum_k v_k L(k_k tau) = r for s = log tau by a safeguarded Newton
// iteration, into *log_tau (-Inf below a bounded base's support, NaN for a
// NaN r), and returns the log density there, s - log Q'(s).
double solve_corner_tail(const Base &b, double r, const double *v, const double *k, int n,
                         double log_incr, double *log_tau) {
  if (std::isnan(r)) return *log_tau = r;
  // a bracket [lo, hi] of log tau* with Q(lo) < r <= Q(hi)
  double hi = log_incr, lo = log_incr, Q = 0, dQ = 0;
  for (double step = 1;; step += step) {
    lo = log_incr - step;
    tail_quantile(b, lo, v, k, n, &Q, &dQ);
    if (Q < r) break;
    hi = lo;
    if (step > 1e4) return *log_tau = -kInf;  // below the support of a bounded base
  }
  double s = 0.5 * (lo + hi);
  for (int it = 0; it < 200; it++) {
    tail_quantile(b, s, v, k, n, &Q, &dQ);
    if (Q < r) lo = s; else hi = s;
    double next = s - (Q - r) / dQ;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    const bool done = std::fabs(next - s) <= 1e-13 * (1 + std::fabs(s)) || hi - lo <= 1e-14 * (1 + std::fabs(s));
    s = next;
    if (done) break;
  }
  tail_quantile(b, s, v, k, n, &Q, &dQ);
  *log_tau = s;
  return s - std::log(dQ);
}

}  // namespace

double corner_tail_log_density(const Base &b, double r, const double *v, const double *k, int n,
                               double log_incr) {
  double log_tau;
  return solve_corner_tail(b, r, v, k, n, log_incr, &log_tau);
}

double corner_tail_log_level(const Base &b, double r, const double *v, const double *k, int n,
                             double log_incr) {
  double log_tau;
  solve_corner_tail(b, r, v, k, n, log_incr, &log_tau);
  return log_tau;
}

CornerCorr::CornerCorr(int nnode, int ngrid, int ncorner)
    : node(nnode, nnode, "the node correlations"),
      basis2(nnode, 2 * ngrid, "the grid basis"),
      basis(nnode, ncorner * ngrid, "the corner grid basis") {}

CornerFit::CornerFit(int nnode, int ngrid, int ncorner, int nobs)
    : q(ncorner, ngrid, "the corner curves"),
      bq(ncorner, ngrid, "the corner quantiles"),
      klow(ncorner),
      kup(ncorner),
      rxi(nnode),
      xi(nnode),
      p0x(nobs) {}

CornerChain::CornerChain(const Model &m, const CornerData &d, const double *pnodes,
                         const double *anodes, const CornerState &start)
    : m_(m), d_(d), pnodes_(pnodes), anodes_(anodes), cur_(start), prop_(start) {
  for (int j = 0; j < 2; j++) {
    corr_[j].reset(new CornerCorr(m.nnode, m.ngrid, d.ncorner));
    fit_[j].reset(new CornerFit(m.nnode, m.ngrid, d.ncorner, d.nobs));
  }
  phi_.resize(block_dim());
  phi_new_.resize(block_dim());
  eta_.resize(m.ngrid);
  v_.resize(d.ncorner);
  sig_.resize(d.ncorner);
  shift_.resize(d.ncorner - 1);
}

int CornerChain::block_dim() const {
  return m_.nnode + 1 + d_.nvar + d_.ncorner + (has_tail_weights(m_.base) ? 2 : 0);
}

// sigma_k B(q_k) of every corner at the middle grid level, and from them
// the shifts D_k of the slopes in the weights' coordinates,
// (m_k - m_0) / (K range_k), that carry the corners' medians onto the
// median plane.
void CornerChain::median_shifts(const CornerState &s, const CornerFit &f, double *m0,
                                double *shift) const {
  const int g = (m_.ngrid - 1) / 2, K = d_.ncorner - 1;
  *m0 = std::exp(s.logsig[0]) * f.bq[0][g];
  for (int k = 0; k < K; k++)
    shift[k] = (std::exp(s.logsig[1 + k]) * f.bq[1 + k][g] - *m0) / (K * d_.zrange[k]);
}

// The shift of covariate j's slope from the shifts D (in shift_) of the
// weights' coordinates: D_j itself, or sum_k proj_jk D_k.
double CornerChain::slope_shift(int j) const {
  if (!d_.proj) return shift_[j];
  double v = 0;
  for (int k = 0; k < d_.ncorner - 1; k++)
    v = v + d_.proj[j + static_cast<long long>(k) * d_.nvar] * shift_[k];
  return v;
}

void CornerChain::block_state(double *phi) const {
  int at = 0;
  for (double v : cur_.omega) phi[at++] = v;
  if (pivot()) {
    // the intercept and slopes of the median plane
    double m0;
    median_shifts(cur_, *fit_[holdF_], &m0, shift_.data());
    double a = cur_.mu0 + m0;
    for (int k = 0; k < d_.ncorner - 1; k++) a = a - d_.zlow[k] * shift_[k];
    phi[at++] = a;
    for (int j = 0; j < d_.nvar; j++) phi[at++] = cur_.slope[j] + slope_shift(j);
  } else {
    phi[at++] = cur_.mu0;
    for (double v : cur_.slope) phi[at++] = v;
  }
  for (double v : cur_.logsig) phi[at++] = v;
  if (has_tail_weights(m_.base)) {
    phi[at++] = cur_.lam[0];
    phi[at++] = cur_.lam[1];
  }
}

void CornerChain::set_block_state(const double *phi, CornerState &s) const {
  int at = 0;
  for (double &v : s.omega) v = phi[at++];
  s.mu0 = phi[at++];
  for (double &v : s.slope) v = phi[at++];
  for (double &v : s.logsig) v = phi[at++];
  if (has_tail_weights(m_.base)) {
    s.lam[0] = phi[at++];
    s.lam[1] = phi[at++];
  }
}

// From the median plane (held in mu0 and slope) to the intercept and
// slopes, once the state's curves are in f.
void CornerChain::unpivot(CornerState &s, const CornerFit &f) const {
  double m0;
  median_shifts(s, f, &m0, shift_.data());
  double mu0 = s.mu0 - m0;
  for (int k = 0; k < d_.ncorner - 1; k++) mu0 = mu0 + d_.zlow[k] * shift_[k];
  s.mu0 = mu0;
  for (int j = 0; j < d_.nvar; j++) s.slope[j] = s.slope[j] - slope_shift(j);
}

bool CornerChain::correlate(const CornerState &s, CornerCorr &c) const {
  c.ok = correlation_step(m_, pnodes_, anodes_, s.b2, c.node.get(), c.basis2.get(), &c.logdetR) == 0;
  if (!c.ok) return false;
  const int ngrid = m_.ngrid;
  for (int j = 0; j < m_.nnode; j++) {
    double *row = c.basis[j];
    for (int k = 0; k < d_.ncorner; k++) {
      const double da = anodes_[j] - d_.acorner[k];
      const double va = s.b2[1] * (da * da);
      for (int g = 0; g < ngrid; g++) {
        const double dp = pnodes_[j] - m_.pgrid[g];
        row[k * ngrid + g] = std::exp(-(s.b2[0] * (dp * dp)) - va);
      }
    }
  }
  return true;
}

void CornerChain::evaluate(const CornerState &s, const CornerCorr &c, CornerFit &f) const {
  if (curves(s, c, f)) finish(s, c, f);
}

// Whitened values, the curves of every corner, their base quantiles and
// outer slopes; false (with f scored -Inf) when they cannot be evaluated.
bool CornerChain::curves(const CornerState &s, const CornerCorr &c, CornerFit &f) const {
  f.loglik = f.logpost = -kInf;
  f.ok = false;
  if (!c.ok) return false;
  // whitening_step takes the node values unqualified; it does not write them
  whitening_step(m_, c.node.get(), const_cast<double *>(s.omega.data()), f.rxi.data(),
                 f.xi.data());
  const int ngrid = m_.ngrid;
  std::vector<double> &eta = eta_;
  Base b = m_.base;
  b.lam[0] = s.lam[0];
  b.lam[1] = s.lam[1];
  const bool tails = scores_tails(b);
  for (int k = 0; k < d_.ncorner; k++) {
    std::fill(eta.begin(), eta.end(), 0.0);
    for (int j = 0; j < m_.nnode; j++) {
      const double *row = c.basis[j] + k * ngrid;
      const double xj = f.xi[j];
      for (int g = 0; g < ngrid; g++) eta[g] = eta[g] + xj * row[g];
    }
    const double top = *std::max_element(eta.begin(), eta.end());
    double *q = f.q[k];
    q[0] = 0;
    double prev = std::exp(eta[0] - top);
    for (int g = 1; g < ngrid; g++) {
      const double cur = std::exp(eta[g] - top);
      q[g] = (prev + cur) * 0.5 + q[g - 1];
      prev = cur;
    }
    const double total = q[ngrid - 1];
    for (int g = 0; g < ngrid; g++) q[g] = q[g] / total;
    double *bq = f.bq[k];
    for (int g = 0; g < ngrid; g++) bq[g] = base_quantile(b, q[g]);
    if (tails) {
      bq[0] = -kEndQuantile;
      bq[ngrid - 1] = kEndQuantile;
      for (int g = 1; g < ngrid - 1; g++)
        if (!std::isfinite(bq[g])) return false;
      f.klow[k] = q[1] / m_.incr;
      f.kup[k] = (1 - q[ngrid - 2]) / m_.incr;
    }
  }
  return true;
}

// The linear predictor and the scores of a state whose curves are in f.
void CornerChain::finish(const CornerState &s, const CornerCorr &c, CornerFit &f) const {
  for (int i = 0; i < d_.nobs; i++) {
    double v = 0;
    for (int j = 0; j < d_.nvar; j++) v = v + d_.x[i + static_cast<long long>(j) * d_.nobs] * s.slope[j];
    f.p0x[i] = v;
  }
  f.ok = true;
  f.loglik = likelihood(s, f, nullptr);
  f.logpost = f.loglik + prior(s, c, f);
  if (std::isnan(f.logpost)) f.logpost = -kInf;
}

double CornerChain::score(const CornerState &s, double *terms) {
  CornerCorr &c = *corr_[1 - holdC_];
  CornerFit &f = *fit_[1 - holdF_];
  const int total = d_.start[d_.nobs];
  if (!correlate(s, c)) {
    for (int i = 0; i < total; i++) terms[i] = -kInf;
    return -kInf;
  }
  evaluate(s, c, f);
  if (!f.ok) {
    for (int i = 0; i < total; i++) terms[i] = -kInf;
    return -kInf;
  }
  return likelihood(s, f, terms);
}

namespace {

// log(exp(a) - exp(b)) for b <= a.
double log_diff(double a, double b) {
  if (b == -kInf) return a;
  return a + std::log1p(-std::exp(b - a));
}

// The grid quantiles of one observation, Q_g = sum_k v_k B(q_k[g]), and the
// distribution function and density they define: the probability incr of
// an inner cell spread evenly over it, and with a base that scores its
// tails, the tails of the curves' sum in the outer cells.
class CornerCells {
 public:
  CornerCells(const Model &m, const Base &b, const Base &bm, bool tails, const CornerFit &f,
              const double *v, int ncorner)
      : m_(m), b_(b), bm_(bm), tails_(tails), f_(f), v_(v), n_(ncorner), last_(m.ngrid - 1) {}

  double Q(int g) const {
    double q = 0;
    for (int k = 0; k < n_; k++) q = q + v_[k] * f_.bq[k][g];
    return q;
  }

  // The first g with r <= Q_g (the grid quantiles are sorted: the weights
  // are non-negative), 0 at or below the lowest, last + 1 above the highest.
  int locate(double r) const {
    if (!(r > Q(0))) return 0;
    if (r > Q(last_)) return last_ + 1;
    int lo = 0, hi = last_;
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      if (r > Q(mid)) lo = mid; else hi = mid;
    }
    return hi;
  }

  // The log density at r, found in cell g.
  double density(double r, int g) const {
    if (g == 0 || g > last_) return -kInf;
    if (tails_ && g == 1) return corner_tail_log_density(b_, r, v_, f_.klow.data(), n_, m_.lincr);
    if (tails_ && g == last_)
      return corner_tail_log_density(bm_, -r, v_, f_.kup.data(), n_, m_.lincr);
    const double width = Q(g) - Q(g - 1);
    return width > 0 ? m_.lincr - std::log(width) : -kInf;
  }

  struct Level {
    double lower, upper;  // log F(r), log(1 - F(r))
  };
  // Where r lies: its cell, and whether that is a cell of even spread
  // within the grid, with the share of it below r.
  struct Place {
    int g;
    bool inner;
    double below;
  };

  Place place(double r) const {
    Place p{locate(r), false, 0};
    p.inner = p.g > 0 && p.g <= last_ && !(tails_ && (p.g == 1 || p.g == last_));
    if (p.inner) {
      const double lo = Q(p.g - 1), width = Q(p.g) - lo;
      p.below = width > 0 ? (r - lo) / width : 1.0;
    }
    return p;
  }

  Level level(double r, const Place &p) const {
    if (std::isnan(r)) return {r, r};
    if (tails_ && p.g == 1) {
      const double lf = corner_tail_log_level(b_, r, v_, f_.klow.data(), n_, m_.lincr);
      return {lf, std::log1p(-std::exp(lf))};
    }
    if (tails_ && p.g == last_) {
      const double ls = corner_tail_log_level(bm_, -r, v_, f_.kup.data(), n_, m_.lincr);
      return {std::log1p(-std::exp(ls)), ls};
    }
    if (p.g == 0) return {-kInf, 0.0};
    if (p.g > last_) return {0.0, -kInf};
    return {std::log(m_.incr * ((p.g - 1) + p.below)),
            std::log(m_.incr * ((last_ - p.g) + (1 - p.below)))};
  }

  // log of the probability of (r, ru].
  double interval(double r, double ru) const {
    if (std::isnan(r) || std::isnan(ru)) return r + ru;
    if (!(ru > r)) return -kInf;
    const Place a = place(r), b = place(ru);
    if (a.inner && b.inner) return std::log(m_.incr * ((b.g - a.g) + (b.below - a.below)));
    const Level lo = level(r, a), hi = level(ru, b);
    return hi.lower <= -M_LN2 ? log_diff(hi.lower, lo.lower) : log_diff(lo.upper, hi.upper);
  }

 private:
  const Model &m_;
  const Base &b_, &bm_;
  bool tails_;
  const CornerFit &f_;
  const double *v_;
  int n_, last_;
};

}  // namespace

double CornerChain::likelihood(const CornerState &s, const CornerFit &f, double *terms) const {
  const int K1 = d_.ncorner;
  Base b = m_.base;
  b.lam[0] = s.lam[0];
  b.lam[1] = s.lam[1];
  const Base bm = mirrored(b);
  const bool tails = scores_tails(b);
  std::vector<double> &v = v_, &sig = sig_;
  for (int k = 0; k < K1; k++) sig[k] = std::exp(s.logsig[k]);
  const CornerCells cells(m_, b, bm, tails, f, v.data(), K1);
  double ll = 0;
  for (int i = 0; i < d_.nobs; i++) {
    for (int k = 0; k < K1; k++) v[k] = d_.w[i + static_cast<long long>(k) * d_.nobs] * sig[k];
    for (int r0 = d_.start[i]; r0 < d_.start[i + 1]; r0++) {
      const double r = d_.y[r0] - s.mu0 - f.p0x[i];
      const int kind = d_.cens ? d_.cens[r0] : kObserved;
      double term;
      if (kind == kObserved) {
        if (std::isnan(r) && !terms) return r;
        term = cells.density(r, cells.locate(r));
      } else if (kind == kRight) {
        term = cells.level(r, cells.place(r)).upper;
      } else if (kind == kLeft) {
        term = cells.level(r, cells.place(r)).lower;
      } else {
        term = cells.interval(r, d_.upper[r0] - s.mu0 - f.p0x[i]);
      }
      if (d_.weight) term = d_.weight[r0] == 0 ? 0.0 : d_.weight[r0] * term;
      ll += term;
      if (terms) terms[r0] = term;
      else if (ll == -kInf || std::isnan(ll)) return ll;
    }
  }
  return ll;
}

// Gamma priors of the bandwidths, the multivariate t of the node values,
// Cauchy priors of the intercept and coefficients, gamma priors of the
// squared scales (as densities of the log scales) and the tail weights'.
double CornerChain::prior(const CornerState &s, const CornerCorr &c, const CornerFit &f) const {
  double lp = Rf_dgamma(s.b2[0], m_.nuBp, m_.muBp, 1) + Rf_dgamma(s.b2[1], m_.nuBa, m_.muBa, 1);
  lp -= c.logdetR;
  double ss = 0;
  for (double r : f.rxi) ss += r * r;
  lp -= 0.5 * (m_.nnode + m_.nuL) * std::log(1 + ss / m_.muL);
  lp += Rf_dt(3 * (s.mu0 - m_.muBase) / m_.sigmaBase, 1, 1);
  for (int j = 0; j < d_.nvar; j++) lp += Rf_dt(3 * (s.slope[j] - m_.betBase[j]) / m_.sigmaBase, 1, 1);
  for (double ls : s.logsig) {
    const double sg = std::exp(ls);
    lp += Rf_dgamma(sg * sg, m_.nuS, m_.sigmaBaseSq / m_.nuS, 1) + 2 * ls;
  }
  if (has_tail_weights(m_.base)) lp += tail_weight_prior(m_.base, s.lam);
  return lp;
}

void CornerChain::start() {
  if (!correlate(cur_, *corr_[holdC_]))
    fail("the node correlation of the starting bandwidths cannot be factored");
  evaluate(cur_, *corr_[holdC_], *fit_[holdF_]);
  if (!(fit_[holdF_]->logpost > -kInf))
    fail("the starting state has zero posterior density (a response outside the range of the "
         "starting quantile curves, or curves that are not finite)");
  block_state(phi_.data());
  std::vector<double> sd(block_dim());
  const double shrink = 1 / std::sqrt(static_cast<double>(sd.size()));
  int at = 0;
  for (int j = 0; j < m_.nnode; j++) sd[at++] = 0.5 * shrink;
  sd[at++] = 0.15 * shrink;
  for (int j = 0; j < d_.nvar; j++) sd[at++] = 0.07 * shrink;
  for (int k = 0; k < d_.ncorner; k++) sd[at++] = 0.05 * shrink;
  while (at < block_dim()) sd[at++] = 0.05 * shrink;
  block_.reset(new BlockProposal(block_dim(), sd));
}

void CornerChain::reset_counts() {
  for (int j = 0; j < 3; j++) accepted_[j] = attempts_[j] = 0;
}

void CornerChain::block_move(double gain) {
  block_state(phi_.data());
  block_->propose(phi_.data(), phi_new_.data());
  prop_ = cur_;
  set_block_state(phi_new_.data(), prop_);
  const int pf = 1 - holdF_;
  bool valid = true;
  if (has_tail_weights(m_.base))
    for (int j = 0; j < 2; j++)
      valid = valid && prop_.lam[j] > kTailWeightMin && prop_.lam[j] < kTailWeightMax;
  double delta = -kInf;
  if (valid) {
    CornerFit &f = *fit_[pf];
    if (curves(prop_, *corr_[holdC_], f)) {
      if (pivot()) unpivot(prop_, f);
      finish(prop_, *corr_[holdC_], f);
    }
    delta = f.logpost - fit_[holdF_]->logpost;
  }
  const double u = Rf_runif(0, 1);
  const bool ok = std::log(u) < delta;
  attempts_[0]++;
  if (ok) {
    accepted_[0]++;
    cur_ = prop_;
    holdF_ = pf;
  }
  if (gain > 0) block_->adapt_scale(ok, gain);
}

void CornerChain::bandwidth_move(int j, double gain) {
  prop_ = cur_;
  const double step = Rf_rnorm(0, b2_scale_[j]);
  prop_.b2[j] = cur_.b2[j] * std::exp(step);
  const int pc = 1 - holdC_, pf = 1 - holdF_;
  double delta = -kInf;
  if (correlate(prop_, *corr_[pc])) {
    evaluate(prop_, *corr_[pc], *fit_[pf]);
    // the log-normal step's correction
    delta = fit_[pf]->logpost - fit_[holdF_]->logpost + std::log(prop_.b2[j]) - std::log(cur_.b2[j]);
  }
  const double u = Rf_runif(0, 1);
  const bool ok = std::log(u) < delta;
  attempts_[1 + j]++;
  if (ok) {
    accepted_[1 + j]++;
    cur_ = prop_;
    holdC_ = pc;
    holdF_ = pf;
  }
  if (gain > 0) {
    b2_scale_[j] *= std::exp(gain * ((ok ? 1.0 : 0.0) - 0.3));
    b2_scale_[j] = std::min(std::max(b2_scale_[j], 1e-3), 3.0);
  }
}

void CornerChain::sweep(int nblock, double gain) {
  for (int b = 0; b < nblock; b++) block_move(gain);
  bandwidth_move(0, gain);
  bandwidth_move(1, gain);
}

namespace {

// The block learns from two windows of the burn-in, ending at these
// fractions of it, then from all the states since the second, at these.
constexpr double kCornerWindows[] = {0.1, 0.25};
constexpr double kCornerPooled[] = {0.4, 0.55, 0.7, 0.85, 0.95};

// The covariance (row-major) of the states the moments have seen since the
// pooling started, off-diagonals shrunk by `shrink`.
std::vector<double> pooled_covariance(const RunningMoments &moments, int dim, double shrink) {
  std::vector<double> c(static_cast<size_t>(dim) * dim);
  for (int i = 0; i < dim; i++)
    for (int j = 0; j <= i; j++) {
      const double v = moments.comoment(i, j) / (moments.count() - 1);
      c[i * dim + j] = c[j * dim + i] = i == j ? v * (1 + 1e-8) + 1e-12 : shrink * v;
    }
  return c;
}

void store_corner_sweep(const CornerChain &c, const Model &m, int ncorner, int nvar,
                        const CornerStorage &st, long long at) {
  const CornerState &s = c.state();
  const CornerFit &f = c.fit();
  const int nnode = m.nnode, ntheta = 1 + nvar + ncorner;
  st.b2[2 * at] = s.b2[0];
  st.b2[2 * at + 1] = s.b2[1];
  for (int j = 0; j < nnode; j++) st.omega[at * nnode + j] = s.omega[j];
  double *th = st.theta + at * ntheta;
  th[0] = s.mu0;
  for (int j = 0; j < nvar; j++) th[1 + j] = s.slope[j];
  for (int k = 0; k < ncorner; k++) th[1 + nvar + k] = std::exp(s.logsig[k]);
  st.lam[2 * at] = s.lam[0];
  st.lam[2 * at + 1] = s.lam[1];
  st.loglik[at] = f.loglik;
  st.logpost[at] = f.logpost;
  double *q = st.q + at * static_cast<long long>(ncorner) * m.ngrid;
  for (int k = 0; k < ncorner; k++)
    for (int g = 0; g < m.ngrid; g++) q[k * m.ngrid + g] = f.q[k][g];
}

}  // namespace

void run_corner_chain(CornerChain &c, const Model &m, const CornerRun &s,
                      const CornerStorage &st, double *rates, Heartbeat &heartbeat) {
  std::vector<double> phi(c.block_dim());
  const int ncorner = static_cast<int>(c.state().logsig.size());
  const int nvar = static_cast<int>(c.state().slope.size());
  // Two short windows from the start, then the moments of all the states
  // since, pooled: a chain that mixes slowly in many coordinates learns its
  // covariance from more of them than one window holds.
  int window = 0, m_ = 0, update = 0;
  RunningMoments pooled(c.block_dim());
  for (; m_ < s.burn; m_++) {
    const double gain = s.adapt ? std::pow(1.0 + m_ / 20.0, -0.6) : 0;
    c.sweep(s.nblock, gain);
    if (s.adapt) {
      c.block_state(phi.data());
      if (window < 2) {
        c.block().observe(phi.data());
        if (m_ + 1 >= kCornerWindows[window] * s.burn) {
          c.block().refresh();
          window++;
        }
      } else {
        pooled.observe(phi.data());
        if (update < 5 && m_ + 1 >= kCornerPooled[update] * s.burn) {
          update++;
          if (pooled.count() > 2LL * c.block_dim() + 10)
            c.block().set(pooled_covariance(pooled, c.block_dim(), 0.95), c.block().log_scale());
        }
      }
    }
    heartbeat.beat(m_ + 1);
  }
  c.reset_counts();
  long long stored = 0;
  for (; m_ < s.nsweep; m_++) {
    c.sweep(s.nblock, 0);
    if ((m_ - s.burn + 1) % s.thin == 0) store_corner_sweep(c, m, ncorner, nvar, st, stored++);
    heartbeat.beat(m_ + 1);
  }
  for (int j = 0; j < 3; j++) rates[j] = c.accepted()[j] / (c.attempts()[j] + 1e-10);
  heartbeat.finish(s.nsweep);
}

}  // namespace mirvo_core
