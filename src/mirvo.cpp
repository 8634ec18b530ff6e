// mirvo: joint Bayesian linear quantile regression.
//
// The quantile-process model (model state, quantile curves, node
// correlation, covariate projection, likelihood and log posterior), the
// Metropolis-within-Gibbs sampler behind the `mirvo` entry, and the `fit`
// entry that turns stored draws into quantile curves.
//
// Every stored value is fixed to the last bit by the R seed: the order of
// random draws and of every sum below is part of the contract, and the
// package is built with -ffp-contract=off.  The fast paths (cached curve
// quantiles, bracket search by bisection, skipped evaluation of unchanged
// proposals, threads over observations) give exactly the values of the
// plain algorithm; tests/cpp keeps a literal version and compares bits.

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "mirvo_internal.h"
#include "utility.h"

extern "C" void Rf_onintr(void);

// ---------------------------------------------------------------------------
// Model state
// ---------------------------------------------------------------------------
extern "C" {
int nobs = 0;
int nnode = 0;
int ngrid = 0;
int nsweep = 0;
int nvar = 0;
int *nrep = nullptr;
double incr = 0.0;
double lincr = 0.0;
double nuL = 0.0;
double muL = 0.0;
double nuBp = 0.0;
double muBp = 0.0;
double nuBa = 0.0;
double muBa = 0.0;
double muBase = 0.0;
double *betBase = nullptr;
double sigmaBase = 0.0;
double sigmaBaseSq = 0.0;
double nuS = 2.0;
double *pgrid = nullptr;
double **eta = nullptr;
double *eta_cond = nullptr;
double **qd = nullptr;
double **cmat_grid = nullptr;
double **q = nullptr;
}

namespace mirvo_internal {
Options options;
}  // namespace mirvo_internal

namespace {

using mirvo_internal::options;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Errors, interrupts and buffer owners
// ---------------------------------------------------------------------------

// A failure inside the compiled code.  Thrown while C++ objects are live and
// turned into an R error by the entry once every destructor has run.
struct MirvoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Ctrl-C seen by the sweep loop; handed to R after everything is released.
struct Interrupted {};

[[noreturn]] void fail(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw MirvoError(buf);
}

template <class T>
T *checked(void *p, long long n, const char *what) {
  if (p == nullptr && n > 0) fail("cannot allocate memory for %s", what);
  return static_cast<T *>(p);
}

// Rank-1 block from setmem, released with free.
template <class T = double>
class Block {
 public:
  explicit Block(int n, const char *what = "a vector")
      : p_(checked<T>(std::is_same<T, int>::value ? isetmem(1, n) : setmem(1, n), n, what)) {}
  ~Block() { std::free(p_); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  T *get() const { return p_; }
  T &operator[](long long i) const { return p_[i]; }

 private:
  T *p_;
};

// Rank-2 double array (row-pointer matrix).
class Mat {
 public:
  Mat(int n1, int n2, const char *what)
      : p_(checked<double *>(setmem(2, n1, n2), n1, what)), n1_(n1) {}
  ~Mat() {
    if (p_) freemem(2, p_, n1_);
  }
  Mat(const Mat &) = delete;
  Mat &operator=(const Mat &) = delete;
  double **get() const { return p_; }
  double *operator[](int i) const { return p_[i]; }

 private:
  double **p_;
  int n1_;
};

// Rank-3 double array: a pair of matrices when the first extent is 2.
class Mat3 {
 public:
  Mat3(int n1, int n2, int n3, const char *what)
      : p_(checked<double **>(setmem(3, n1, n2, n3), n1, what)), n1_(n1), n2_(n2) {}
  ~Mat3() {
    if (p_) freemem(3, p_, n1_, n2_);
  }
  Mat3(const Mat3 &) = delete;
  Mat3 &operator=(const Mat3 &) = delete;
  double ***get() const { return p_; }
  double **operator[](int i) const { return p_[i]; }

 private:
  double ***p_;
  int n1_, n2_;
};

// Points a module-level buffer at a block for the lifetime of a call and
// clears it again, so no dangling pointer outlives the entry.
template <class T>
class GlobalView {
 public:
  GlobalView(T &slot, T value) : slot_(slot) { slot_ = value; }
  ~GlobalView() { slot_ = nullptr; }
  GlobalView(const GlobalView &) = delete;
  GlobalView &operator=(const GlobalView &) = delete;

 private:
  T &slot_;
};

// The module-level scratch of the curve construction: `pgrid`, `eta`,
// `eta_cond` and `qd` (and optionally `cmat_grid` and `q` for `getq`).
class CurveScratch {
 public:
  explicit CurveScratch(bool for_getq)
      : pgrid_(ngrid, "the probability grid"),
        eta_(2, ngrid, "the latent values"),
        eta_cond_(2, "the row maxima"),
        qd_(2, ngrid, "the densities"),
        grid_(for_getq ? nnode : 0, for_getq ? 2 * ngrid : 0, "the grid basis"),
        q_(for_getq ? 2 : 0, for_getq ? ngrid : 0, "the curves"),
        v_pgrid_(pgrid, pgrid_.get()),
        v_eta_(eta, eta_.get()),
        v_eta_cond_(eta_cond, eta_cond_.get()),
        v_qd_(qd, qd_.get()),
        v_grid_(cmat_grid, for_getq ? grid_.get() : nullptr),
        v_q_(q, for_getq ? q_.get() : nullptr) {
    // The grid is accumulated step by step, not computed as g * incr.
    pgrid[0] = 0;
    for (int g = 1; g < ngrid; g++) pgrid[g] = pgrid[g - 1] + incr;
  }

 private:
  Block<> pgrid_;
  Mat eta_;
  Block<> eta_cond_;
  Mat qd_;
  Mat grid_;
  Mat q_;
  GlobalView<double *> v_pgrid_;
  GlobalView<double **> v_eta_;
  GlobalView<double *> v_eta_cond_;
  GlobalView<double **> v_qd_;
  GlobalView<double **> v_grid_;
  GlobalView<double **> v_q_;
};

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
// At most four threads unless set from R: beyond that the likelihood is
// bound by memory and gains little on a shared machine.
int default_threads() {
#ifdef _OPENMP
  return std::max(1, std::min({omp_get_max_threads(), omp_get_thread_limit(), 4}));
#else
  return 1;
#endif
}

int thread_count() {
  if (options.threads <= 0) options.threads = default_threads();
  return options.threads;
}

bool use_threads(long long work) {
#ifdef _OPENMP
  return thread_count() > 1 && work >= options.parallel_min_work;
#else
  (void)work;
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Quantile curves
// ---------------------------------------------------------------------------

// A basis already computed for other bandwidths b2, which the refresh may
// reuse where an entry's exponent is bit for bit the same.
struct PreviousBasis {
  const double *b2;
  double **node;  // its node correlations (strictly lower triangle)
  double **grid;  // its grid basis
};

// Bitwise equality: the same exponent gives the same exponential.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Grid basis: column g holds exp(vp - va0), column ngrid + g exp(vp - va1).
// With a previous basis, an edge block of a node whose exponents are all
// unchanged (same b2[0], same va) is copied instead: a node on the edge
// a = 0 keeps va0 = 0 whatever b2[1] is, and likewise at a = 1.
void fill_grid_basis(double **basis, const double *pnodes, const double *anodes,
                     const double *b2, const PreviousBasis *prev = nullptr) {
  const bool same_vp = prev && same_bits(b2[0], prev->b2[0]);
  for (int j = 0; j < nnode; j++) {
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

// Steps 1-4 of the curve construction: latent values, row maxima,
// densities and the cumulative trapezoid (without the step factor) into c.
void build_curves(double **basis, const double *xi, double **c) {
  double *e0 = eta[0], *e1 = eta[1];
  for (int g = 0; g < ngrid; g++) e0[g] = e1[g] = 0;
  // Node-major accumulation: every element still receives its terms in
  // increasing k, starting from 0.
  for (int k = 0; k < nnode; k++) {
    const double xk = xi[k];
    const double *b = basis[k];
    const double *b1 = basis[k] + ngrid;
    for (int g = 0; g < ngrid; g++) {
      e0[g] = e0[g] + xk * b[g];
      e1[g] = e1[g] + xk * b1[g];
    }
  }
  for (int r = 0; r < 2; r++) {
    eta_cond[r] = f_max(eta[r], ngrid);
    const double cond = eta_cond[r];
    double *d = qd[r];
    const double *e = eta[r];
    for (int g = 0; g < ngrid; g++) d[g] = std::exp(e[g] - cond);
    double *cr = c[r];
    cr[0] = 0;
    for (int g = 1; g < ngrid; g++) cr[g] = (d[g - 1] + d[g]) * 0.5 + cr[g - 1];
  }
}

// Divides every value of each row by that row's last value.
void normalise_curves(double **c) {
  for (int r = 0; r < 2; r++) {
    const double total = c[r][ngrid - 1];
    for (int g = 0; g < ngrid; g++) c[r][g] = c[r][g] / total;
  }
}

// Curve quantiles bigQ(q[r][g]) of a pair of curves, interleaved as
// bq[2g + r], and whether both rows are nondecreasing (which makes the grid
// quantiles of any observation with non-negative weights nondecreasing).
bool cache_quantiles(double **c, double *bq) {
  bool mono = true;
  for (int g = 0; g < ngrid; g++) {
    bq[2 * g] = bigQ(c[0][g]);
    bq[2 * g + 1] = bigQ(c[1][g]);
    if (g > 0 && !(bq[2 * g] >= bq[2 * g - 2] && bq[2 * g + 1] >= bq[2 * g - 1])) mono = false;
  }
  return mono;
}

// ---------------------------------------------------------------------------
// Node correlation and whitening
// ---------------------------------------------------------------------------

// Fills and factors the node correlation, sets *logdetR and refreshes the
// grid basis.  Returns the status of the factorisation (0: success).
int correlation_step(const double *pnodes, const double *anodes, const double *b2,
                     double **cmat_node, double **basis, double *logdetR,
                     const PreviousBasis *prev = nullptr) {
  for (int k = 0; k < nnode; k++) {
    cmat_node[k][k] = 1.0000000001;
    for (int k2 = 0; k2 < k; k2++) {
      const double dp = pnodes[k] - pnodes[k2];
      const double da = anodes[k] - anodes[k2];
      const double arg = (-b2[0]) * (dp * dp) - b2[1] * (da * da);
      // Pairs on one edge (da = 0) keep their correlation when b2[1] moves.
      const double v =
          (prev && same_bits(arg, (-prev->b2[0]) * (dp * dp) - prev->b2[1] * (da * da)))
              ? prev->node[k][k2]
              : std::exp(arg);
      cmat_node[k][k2] = v;
      cmat_node[k2][k] = v;
    }
  }
  const int status = chfact_try(cmat_node, nnode);
  if (status != 0) return status;
  *logdetR = 0;
  for (int i = 0; i < nnode; i++) *logdetR += std::log(cmat_node[i][i]);
  fill_grid_basis(basis, pnodes, anodes, b2, prev);
  return 0;
}

void whitening_step(double **cmat_node, double *omega, double *rxi, double *xi) {
  Usolve(cmat_node, nnode, omega, rxi, 1);
  Usolve(cmat_node, nnode, rxi, xi, 0);
}

// ---------------------------------------------------------------------------
// Projection and linear predictor
// ---------------------------------------------------------------------------

// x = A'b over the observations, each entry summed in increasing j.
void cprod_obs(double **A, const double *b, int m, int n, double *x) {
  // A product is far cheaper than a likelihood term: ask for more work.
  if (!use_threads(static_cast<long long>(n) * m / 16)) {
    cprod(A, const_cast<double *>(b), m, n, x);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(thread_count())
  for (int i = 0; i < n; i++) {
    double s = 0;
    for (int j = 0; j < m; j++) s = s + A[j][i] * b[j];
    x[i] = s;
  }
#endif
}

void projection(double **x, double *proj, int n_obs, int n_var, double *px) {
  cprod_obs(x, proj, n_var, n_obs, px);
  const double pmin = f_min(px, n_obs);
  const double pmax = f_max(px, n_obs);
  const double pmid = (pmin + pmax) * 0.5;
  const double pwid = pmax - pmin;
  for (int i = 0; i < n_obs; i++) px[i] = (px[i] - pmid) / pwid;
  px[n_obs] = pmid;
  px[n_obs + 1] = pwid;
}

// ---------------------------------------------------------------------------
// Likelihood
// ---------------------------------------------------------------------------

// Everything the likelihood of one state reads.
struct LikInput {
  const double *y;
  const int *start;   // first response of each observation (nobs + 1), or
                      // null when every observation has one response
  double mu0, sigma0, sigma1;
  const double *px;
  const double *p0x;
  double **qc;        // the curves q0, q1
  const double *bq;   // bigQ of the curves, interleaved (q0, q1) per grid
                      // point, or null to evaluate bigQ on the fly
  bool mono;          // both cached rows nondecreasing
  int *hint;          // per response, where its bracket was last found (a
                      // starting guess only), or null
};

inline int first_response(const LikInput &in, int n) { return in.start ? in.start[n] : n; }
inline int response_count(const LikInput &in, int n) {
  return in.start ? in.start[n + 1] - in.start[n] : 1;
}

// Term of one response in the cell (q_last, q_curr] reached at grid index g.
// A response outside the grid's range (at or below the lowest grid quantile,
// or above the highest) or in a cell of zero width has probability 0.
inline double cell_term(double r, int g, double q_last, double q_curr) {
  const double width = q_curr - q_last;
  if (std::isnan(r) || std::isnan(width)) return kNaN;
  if (g == 0 || r > q_curr || !(width > 0)) return -kInf;
  return lincr - std::log(width);
}

// Walks the grid of observation n over its responses, one grid point at a
// time, and hands each response's term to emit(j, term).
template <class Quantile, class Emit>
void walk_observation(int n, const LikInput &in, Quantile Qg, int toPrint, Emit emit) {
  const int s = first_response(in, n);
  const int len = response_count(in, n);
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
    emit(j, cell_term(r, g, q_last, q_curr));
  }
}

// Where the walk from g0 stops for residual r: the first g >= g0 with
// r <= Q_g, or the last grid point.  With nondecreasing grid quantiles
// "r > Q_g" holds on a prefix, so a gallop from the guess h and a bisection
// find the same point.  Also gives the cell's ends as the walk has them:
// q_curr = Q_g, and q_last = Q_{g-1}, or 0 at the first grid point.
template <class Quantile>
int bracket_index(Quantile Qg, double r, int g0, int h, double *q_last, double *q_curr) {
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
void search_observation(int n, const LikInput &in, Quantile Qg, Emit emit) {
  const int s = first_response(in, n);
  const int len = response_count(in, n);
  int g = 0;
  double q_last = 0, q_curr = 0;
  for (int j = 0; j < len; j++) {
    const double r = in.y[s + j] - in.mu0 - in.p0x[n];
    // A later response in the cell of the previous one needs no search.
    if (j == 0 || r > q_curr) {
      const int guess = in.hint ? in.hint[s + j] : (j == 0 ? (ngrid - 1) / 2 : g);
      g = bracket_index(Qg, r, g, guess, &q_last, &q_curr);
      if (in.hint) in.hint[s + j] = g;
    }
    emit(j, cell_term(r, g, q_last, q_curr));
  }
}

// Terms of observation n through the fastest path that gives the same bits.
template <class Emit>
void observation_terms(int n, const LikInput &in, int toPrint, Emit emit) {
  const double alph = 0.5 - in.px[n];
  const double w0 = in.sigma0 * alph;
  const double w1 = in.sigma1 * (1 - alph);
  if (in.bq) {
    const double *bq = in.bq;
    auto Qg = [=](int g) { return w0 * bq[2 * g] + w1 * bq[2 * g + 1]; };
    const bool sorted = in.mono && w0 >= 0 && w1 >= 0 && std::isfinite(w0) &&
                        std::isfinite(w1) && options.fast_search;
    if (sorted && !toPrint)
      search_observation(n, in, Qg, emit);
    else
      walk_observation(n, in, Qg, toPrint, emit);
  } else {
    double **c = in.qc;
    auto Qg = [=](int g) { return w0 * bigQ(c[0][g]) + w1 * bigQ(c[1][g]); };
    walk_observation(n, in, Qg, toPrint, emit);
  }
}

// Responses per block of the threaded likelihood.
constexpr int kTermBlock = 1 << 16;

// Log-likelihood: the terms added in response order onto a running total.
// With threads, blocks of observations are scored in parallel into `terms`
// and each block is then added in order.
double likelihood(const LikInput &in, int toPrint, double *terms = nullptr) {
  double loglik = 0;
  const int total = in.start ? in.start[nobs] : nobs;
  if (!toPrint && in.bq && terms && use_threads(total)) {
#ifdef _OPENMP
    const int nthreads = thread_count();
    for (int n0 = 0; n0 < nobs;) {
      // Observations n0 .. n1 - 1 with at most kTermBlock responses (or one
      // observation, when it alone has more).
      int n1 = n0 + 1;
      const int base = first_response(in, n0);
      if (in.start) {
        while (n1 < nobs && in.start[n1 + 1] - base <= kTermBlock) n1++;
      } else {
        n1 = std::min(nobs, n0 + kTermBlock);
      }
      const int count = first_response(in, n1 - 1) + response_count(in, n1 - 1) - base;
#pragma omp parallel for schedule(static, 512) num_threads(nthreads)
      for (int n = n0; n < n1; n++) {
        double *t = terms + (first_response(in, n) - base);
        observation_terms(n, in, 0, [t](int j, double v) { t[j] = v; });
      }
      for (int i = 0; i < count; i++) loglik = terms[i] + loglik;
      n0 = n1;
    }
#endif
  } else {
    for (int n = 0; n < nobs; n++)
      observation_terms(n, in, toPrint, [&loglik](int, double v) { loglik = v + loglik; });
  }
  if (toPrint) Rprintf("skip = %d\n", total);
  return loglik;
}

// The prior terms, added from the left onto the log-likelihood.
double log_posterior(double loglik, const double *b2, const double *rxi, double logdetR,
                     double *proj) {
  double lp = loglik + Rf_dgamma(b2[0], nuBp, muBp, 1);
  lp = lp + Rf_dgamma(b2[1], nuBa, muBa, 1);
  lp = lp - logdetR;
  lp = lp - 0.5 * (nnode + nuL) * std::log(1 + ss(const_cast<double *>(rxi), nnode) / muL);
  lp = lp - 0.5 * (nvar + 1) * std::log(1 + ss(proj, nvar));
  return lp;
}

// Start of each observation's responses, from nrep.
void response_starts(int *start) {
  start[0] = 0;
  for (int n = 0; n < nobs; n++) start[n + 1] = start[n] + nrep[n];
}

// ---------------------------------------------------------------------------
// Interrupts
// ---------------------------------------------------------------------------
void check_interrupt_fn(void *) { R_CheckUserInterrupt(); }

class InterruptPoll {
 public:
  // Checks for Ctrl-C at most every few hundred milliseconds.
  void poll() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    if (R_ToplevelExec(check_interrupt_fn, nullptr) == FALSE) throw Interrupted();
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

// ---------------------------------------------------------------------------
// Model functions with C linkage
// ---------------------------------------------------------------------------
extern "C" {

void initialize_tovak(int *dims, double *hpar) {
  nobs = dims[0];
  nnode = dims[1];
  ngrid = dims[2];
  nsweep = dims[3];
  nvar = dims[4];
  nrep = dims + 5;
  incr = 1.0 / (ngrid - 1.0);
  lincr = std::log(incr);
  nuL = hpar[0];
  muL = hpar[0] * hpar[1];
  nuBp = hpar[2];
  muBp = hpar[3];
  nuBa = hpar[4];
  muBa = hpar[5];
  muBase = hpar[6];
  betBase = hpar + 7;
  sigmaBase = hpar[7 + nvar];
  sigmaBaseSq = sigmaBase * sigmaBase;
}

double bigQ(double x) {
  const double v = Rf_qt(x, 1.0, 1, 0);
  if (v < -1e10) return -1e10;
  if (v > 1e10) return 1e10;
  return v;
}

void getq(double *pnodes, double *anodes, double *b2, double *xi, double *q0, double *q1) {
  fill_grid_basis(cmat_grid, pnodes, anodes, b2);
  build_curves(cmat_grid, xi, q);
  const double t0 = q[0][ngrid - 1], t1 = q[1][ngrid - 1];
  for (int g = 0; g < ngrid; g++) {
    q0[g] = q[0][g] / t0;
    q1[g] = q[1][g] / t1;
  }
}

void get_proj(double **x, double *proj, int nobs_, int nvar_, double *px) {
  projection(x, proj, nobs_, nvar_, px);
}

int lpost(double **xMat, double *y, double *pnodes, double *anodes, double mu0, double *bet0,
          double sigma0, double sigma1, double *b2, double *omega, double *proj, double *px,
          double **cmat_node, double **cmat_grid, double *logdetR, double *xi, double *rxi,
          double **q, double *p0x, double *loglik, double *logpost, int doMat, int doFun,
          int doProj, int doBet0, int toPrint) {
  if (doBet0) cprod_obs(xMat, bet0, nvar, nobs, p0x);
  if (doMat) {
    const int status = correlation_step(pnodes, anodes, b2, cmat_node, cmat_grid, logdetR);
    if (status != 0) {
      if (doProj) get_proj(xMat, proj, nobs, nvar, px);
      *loglik = -kInf;
      *logpost = -kInf;
      return status;
    }
  }
  if (doFun) {
    whitening_step(cmat_node, omega, rxi, xi);
    build_curves(cmat_grid, xi, q);
    normalise_curves(q);
  }
  if (doProj) get_proj(xMat, proj, nobs, nvar, px);

  // This entry keeps nothing between calls.  It scores each observation
  // on its own with a running offset, and sets up the curve quantiles per
  // call; without room for them it evaluates them on the fly, with the same
  // result.
  double *bq = (options.cache_quantiles && !toPrint)
                   ? static_cast<double *>(std::malloc(sizeof(double) * 2 * ngrid))
                   : nullptr;
  const bool mono = bq ? cache_quantiles(q, bq) : false;
  double ll = 0;
  int skip = 0;
  for (int n = 0; n < nobs; n++) {
    const int two[2] = {0, nrep[n]};
    const LikInput one{y + skip, two, mu0, sigma0, sigma1, px + n, p0x + n, q, bq, mono, nullptr};
    observation_terms(0, one, toPrint, [&ll](int, double v) { ll = v + ll; });
    skip += nrep[n];
  }
  if (toPrint) Rprintf("skip = %d\n", skip);
  std::free(bq);
  *loglik = ll;
  *logpost = log_posterior(*loglik, b2, rxi, *logdetR, proj);
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Sampler
// ---------------------------------------------------------------------------
namespace {


// Number of responses, the sum of nrep (checked to fit an int before any
// run starts).
int total_responses() {
  long long t = 0;
  for (int n = 0; n < nobs; n++) t += nrep[n];
  return static_cast<int>(t);
}

// The scales of the q0 and q1 terms implied by the common scale and the
// correlation in theta's last two entries.
void starting_scales(const double *theta, double *sigma0, double *sigma1) {
  const double sigmaCom = theta[nvar + 1], rho = theta[nvar + 2];
  *sigma0 = std::sqrt(rho + rho) * sigmaCom;
  *sigma1 = std::sqrt((1 - rho) + (1 - rho)) * sigmaCom;
}

struct Storage {
  double *st_b2, *st_xi, *st_omega, *st_proj, *st_px, *st_theta, *st_loglik, *st_logpost,
      *st_logdetR;
};

class Chain {
 public:
  Chain(double **xMat, double *y, double *pnodes, double *anodes, double ***cmat_node,
        double ***cmat_grid, double *tune, double *b2, double *omega, double *proj,
        double *theta, const Storage &st, double *acpt, int doRho, int doBase,
        double *tuneBase, double *acptBase)
      : xMat_(xMat), y_(y), pnodes_(pnodes), anodes_(anodes), cmat_node_(cmat_node),
        cmat_grid_(cmat_grid), tune_(tune), b2_(b2), omega_(omega), proj_(proj),
        theta_(theta), st_(st), acpt_(acpt), doRho_(doRho), doBase_(doBase),
        tuneBase_(tuneBase), acptBase_(acptBase),
        loglik_(2, "the log-likelihood pair"),
        logpost_(2, "the log-posterior pair"),
        logdetR_(2, "the log-determinant pair"),
        xi_(2, nnode, "the coefficient pair"),
        rxi_(2, nnode, "the whitened value pair"),
        px_(nobs + 2, "the projections"),
        p0x_(nobs, "the linear predictor"),
        q_(2, 2, ngrid, "the curve pair"),
        bq_(2, 2 * ngrid, "the curve quantile pair"),
        proj_hold_(nvar, "the projection scratch"),
        bet0_hold_(nvar, "the coefficient scratch"),
        one_each_(max_responses() == 1),
        start_(one_each_ ? 0 : nobs + 1, "the response offsets"),
        hint_(total_responses(), "the bracket hints"),
        has_terms_(use_threads(total_responses())),
        terms_(has_terms_ ? std::min(total_responses(), std::max(kTermBlock, max_responses())) : 0,
               "the likelihood terms") {
    if (!one_each_) response_starts(start_.get());
  }

  void run() {
    init();
    InterruptPoll interrupts;
    for (int m = 0; m < nsweep; m++) {
      node_move();
      bandwidth_move(0);
      bandwidth_move(1);
      if (nvar > 1) projection_move();
      if (doRho_) correlation_move();
      if (doBase_) base_move();
      store(m);
      if ((10LL * (m + 1)) % nsweep == 0)
        Rprintf("iter = %d, loglik = %5g logpost = %5g\n", m + 1, loglik_[hold], logpost_[hold]);
      interrupts.poll();
    }
    for (int k = 0; k < 5; k++) acpt_[k] = acpt_[k] / (nacpt[k] + 1e-10);
    for (int k = 0; k < 3; k++) acptBase_[k] = acptBase_[k] / (nacptBase[k] + 1e-10);
  }

 private:
  static int max_responses() {
    int most = 0;
    for (int n = 0; n < nobs; n++) most = std::max(most, nrep[n]);
    return most;
  }

  // Scores a state: recomputes the flagged blocks into the given copies and
  // writes the log-likelihood and log-posterior into element dst.  The
  // projections and the linear predictor have one copy each, written in
  // place by a proposal and recomputed from the restored parameters when it
  // is rejected (the same computation on the same values, so the same
  // bits); everything else is double-buffered.
  void evaluate(int cB, int cBW, double mu0, double s0, double s1, bool doMat, bool doFun,
                bool doProj, bool doBet0, int dst, const PreviousBasis *prev = nullptr) {
    if (doBet0) cprod_obs(xMat_, bet0_, nvar, nobs, p0x_.get());
    if (doMat) {
      if (correlation_step(pnodes_, anodes_, b2_, cmat_node_[cB], cmat_grid_[cB],
                           &logdetR_[cB], prev) != 0) {
        loglik_[dst] = -kInf;
        logpost_[dst] = -kInf;
        return;
      }
    }
    if (doFun) {
      whitening_step(cmat_node_[cB], omega_, rxi_[cBW], xi_[cBW]);
      build_curves(cmat_grid_[cB], xi_[cBW], q_[cBW]);
      normalise_curves(q_[cBW]);
      mono_[cBW] = cache_quantiles(q_[cBW], bq_[cBW]);
    }
    if (doProj) projection(xMat_, proj_, nobs, nvar, px_.get());
    const LikInput in{y_, one_each_ ? nullptr : start_.get(), mu0, s0, s1, px_.get(),
                      p0x_.get(), q_[cBW], options.cache_quantiles ? bq_[cBW] : nullptr,
                      mono_[cBW], hint_.get()};
    loglik_[dst] = likelihood(in, 0, has_terms_ ? terms_.get() : nullptr);
    logpost_[dst] = log_posterior(loglik_[dst], b2_, rxi_[cBW], logdetR_[cB], proj_);
  }

  // The proposal equals the current state bit for bit: its scores are the
  // current ones, and the current copies stay valid for it.
  void reuse_current() {
    loglik_[prop] = loglik_[hold];
    logpost_[prop] = logpost_[hold];
  }

  // Acceptance test: log(U) < delta, strict; a delta that is NaN rejects.
  static bool accept(double delta) { return std::log(Rf_runif(0, 1)) < delta; }

  void init() {
    mu0 = theta_[0];
    bet0_ = theta_ + 1;
    rho = theta_[nvar + 2];
    starting_scales(theta_, &sigma0, &sigma1);
    // The starting state must be a usable one.
    if (correlation_step(pnodes_, anodes_, b2_, cmat_node_[0], cmat_grid_[0], &logdetR_[0]) != 0)
      fail("the node correlation matrix of the starting bandwidths 'b2' cannot be factored "
           "(a negative pivot); choose other nodes or bandwidths");
    evaluate(0, 0, mu0, sigma0, sigma1, false, true, true, true, 0);
    if (!(px_[nobs + 1] != 0))
      fail("the starting projection 'proj' gives every observation the same projection "
           "(zero width); choose another direction or check that the covariates vary");
    if (std::isnan(logpost_[0]))
      fail("the log posterior of the starting state is not a number (loglik = %g); check "
           "'theta', 'b2', 'omega', 'proj' and 'hpar'", loglik_[0]);
    Rprintf("Initialized at: loglik = %g\tlogpost = %g\n", loglik_[0], logpost_[0]);
    hold = holdB = holdBW = 0;
  }

  void node_move() {
    const int j = static_cast<int>(std::floor(Rf_runif(0, nnode)));
    propBW = 1 - holdBW;
    prop = 1 - hold;
    const double omega_hold = omega_[j];
    omega_[j] = omega_hold + tune_[0] * Rf_rnorm(0, 1);
    const bool same = options.skip_unchanged && same_bits(omega_[j], omega_hold);
    if (same)
      reuse_current();
    else
      evaluate(holdB, propBW, mu0, sigma0, sigma1, false, true, false, false, prop);
    if (accept(logpost_[prop] - logpost_[hold])) {
      acpt_[0] += 1;
      if (!same) {
        hold = 1 - hold;
        holdBW = 1 - holdBW;
      }
    } else {
      omega_[j] = omega_hold;
    }
    nacpt[0] += 1;
  }

  void bandwidth_move(int which) {
    propB = 1 - holdB;
    propBW = 1 - holdBW;
    prop = 1 - hold;
    const double b2_hold = b2_[which];
    const double u = Rf_rnorm(0, tune_[1 + which]);
    b2_[which] = std::exp(u) * b2_[which];
    const bool same = options.skip_unchanged && same_bits(b2_[which], b2_hold);
    // The current state's basis, for the entries this move leaves unchanged.
    double b2_current[2] = {b2_[0], b2_[1]};
    b2_current[which] = b2_hold;
    const PreviousBasis current{b2_current, cmat_node_[holdB], cmat_grid_[holdB]};
    if (same)
      reuse_current();
    else
      evaluate(propB, propBW, mu0, sigma0, sigma1, true, true, false, false, prop,
               options.skip_unchanged ? &current : nullptr);
    if (accept(logpost_[prop] - logpost_[hold] + u)) {
      acpt_[1 + which] += 1;
      if (!same) {
        hold = 1 - hold;
        holdBW = 1 - holdBW;
        holdB = 1 - holdB;
      }
    } else {
      b2_[which] = b2_hold;
    }
    nacpt[1 + which] += 1;
  }

  void projection_move() {
    nacpt[3] += 1;
    prop = 1 - hold;
    bool same = options.skip_unchanged;
    for (int k = 0; k < nvar; k++) {
      proj_hold_[k] = proj_[k];
      const double z = Rf_rnorm(0, 1);
      const double w = Rf_rbeta(0.5, 1);
      proj_[k] = proj_hold_[k] + tune_[3] * z * w;
      same = same && same_bits(proj_[k], proj_hold_[k]);
    }
    if (same)
      reuse_current();
    else
      evaluate(holdB, holdBW, mu0, sigma0, sigma1, false, false, true, false, prop);
    if (accept(logpost_[prop] - logpost_[hold])) {
      acpt_[3] += 1;
      if (!same) hold = 1 - hold;
    } else {
      for (int k = 0; k < nvar; k++) proj_[k] = proj_hold_[k];
      if (!same) projection(xMat_, proj_, nobs, nvar, px_.get());
    }
  }

  // The correlation parameter feeds only its own prior ratio: the state the
  // likelihood sees is unchanged, so its scores are the current ones.
  void correlation_move() {
    nacpt[4] += 1;
    prop = 1 - hold;
    const double rho_hold = rho;
    rho = fold(rho + Rf_rnorm(0, tune_[4]));
    const double d = Rf_dbeta(rho, nuS, nuS, 1) - Rf_dbeta(rho_hold, nuS, nuS, 1);
    if (options.skip_unchanged)
      reuse_current();
    else
      evaluate(holdB, holdBW, mu0, sigma0, sigma1, false, false, false, false, prop);
    if (accept(logpost_[prop] - logpost_[hold] + d)) {
      acpt_[4] += 1;
      hold = 1 - hold;
    } else {
      rho = rho_hold;
    }
  }

  static double coef_prior(double v, double centre) {
    return Rf_dt(3 * (v - centre) / sigmaBase, 1, 1);
  }
  static double scale_prior(double s) { return Rf_dgamma(s * s, nuS, sigmaBaseSq / nuS, 1); }

  void base_move() {
    const int move = static_cast<int>(std::floor(Rf_runif(0, 3)));
    double u = 0;
    double mu0_hold = mu0;
    double sigma_hold[2] = {sigma0, sigma1};
    bool same = options.skip_unchanged;
    if (move == 0) {
      mu0 = mu0 + Rf_rnorm(0, tuneBase_[0]);
      u = coef_prior(mu0, muBase) - coef_prior(mu0_hold, muBase);
      same = same && same_bits(mu0, mu0_hold);
    } else if (move == 1) {
      for (int k = 0; k < nvar; k++) {
        bet0_hold_[k] = bet0_[k];
        const double z = Rf_rnorm(0, 1);
        const double w = Rf_rbeta(1, 2);
        bet0_[k] = bet0_hold_[k] + tuneBase_[1] * z * w;
        u += coef_prior(bet0_[k], betBase[k]) - coef_prior(bet0_hold_[k], betBase[k]);
        same = same && same_bits(bet0_[k], bet0_hold_[k]);
      }
    } else {
      sigma0 = sigma0 * std::exp(Rf_rnorm(0, tuneBase_[2]));
      sigma1 = sigma1 * std::exp(Rf_rnorm(0, tuneBase_[2]));
      u = scale_prior(sigma0);
      u = u + 2 * std::log(sigma0);
      u = u - scale_prior(sigma_hold[0]);
      u = u - 2 * std::log(sigma_hold[0]);
      u = u + scale_prior(sigma1);
      u = u + 2 * std::log(sigma1);
      u = u - scale_prior(sigma_hold[1]);
      u = u - 2 * std::log(sigma_hold[1]);
      same = same && same_bits(sigma0, sigma_hold[0]) && same_bits(sigma1, sigma_hold[1]);
    }
    prop = 1 - hold;
    nacptBase[move] += 1;
    if (same)
      reuse_current();
    else
      evaluate(holdB, holdBW, mu0, sigma0, sigma1, false, false, false, move == 1, prop);
    if (accept(logpost_[prop] - logpost_[hold] + u)) {
      acptBase_[move] += 1;
      if (!same) hold = prop;
    } else if (move == 0) {
      mu0 = mu0_hold;
    } else if (move == 1) {
      for (int k = 0; k < nvar; k++) bet0_[k] = bet0_hold_[k];
      if (!same) cprod_obs(xMat_, bet0_, nvar, nobs, p0x_.get());
    } else {
      sigma0 = sigma_hold[0];
      sigma1 = sigma_hold[1];
    }
  }

  void store(int m) {
    const long long mm = m;
    st_.st_b2[2 * mm] = b2_[0];
    st_.st_b2[2 * mm + 1] = b2_[1];
    for (int k = 0; k < nnode; k++) {
      st_.st_xi[nnode * mm + k] = xi_[holdBW][k];
      st_.st_omega[nnode * mm + k] = omega_[k];
    }
    for (int k = 0; k < nvar; k++) st_.st_proj[nvar * mm + k] = proj_[k];
    st_.st_px[2 * mm] = px_[nobs];
    st_.st_px[2 * mm + 1] = px_[nobs + 1];
    double *th = st_.st_theta + (nvar + 3) * mm;
    th[0] = mu0;
    for (int k = 0; k < nvar; k++) th[1 + k] = bet0_[k];
    const double s0 = sigma0 * sigma0, s1 = sigma1 * sigma1;
    th[nvar + 1] = std::sqrt(0.5 * (s0 + s1));
    th[nvar + 2] = s0 / (s0 + s1);
    st_.st_loglik[m] = loglik_[hold];
    st_.st_logpost[m] = logpost_[hold];
    st_.st_logdetR[m] = logdetR_[holdB];
  }

  // Caller's data and the pairs made by mcmc.
  double **xMat_;
  double *y_, *pnodes_, *anodes_;
  double ***cmat_node_, ***cmat_grid_;
  double *tune_, *b2_, *omega_, *proj_, *theta_;
  Storage st_;
  double *acpt_;
  int doRho_, doBase_;
  double *tuneBase_, *acptBase_;

  // Pairs and scratch owned by the sweep.
  Block<> loglik_, logpost_, logdetR_;
  Mat xi_, rxi_;
  Block<> px_, p0x_;
  Mat3 q_;
  Mat bq_;
  bool mono_[2] = {false, false};
  Block<> proj_hold_, bet0_hold_;
  bool one_each_;
  Block<int> start_;
  Block<int> hint_;
  bool has_terms_;
  Block<> terms_;

  // Chain state.
  double mu0 = 0, sigma0 = 0, sigma1 = 0, rho = 0;
  double *bet0_ = nullptr;
  int hold = 0, prop = 1, holdB = 0, propB = 1, holdBW = 0, propBW = 1;
  double nacpt[5] = {0, 0, 0, 0, 0};
  double nacptBase[3] = {0, 0, 0};
};

// The covariate matrix xMat (nvar x nobs) from the first row of each
// observation in x.  When every observation has one response the rows of x
// already are the rows of xMat and are used in place.
class CovariateMatrix {
 public:
  CovariateMatrix(double *x, long long N)
      : rows_(checked<double *>(std::calloc(nvar > 0 ? nvar : 1, sizeof(double *)), nvar,
                                "the covariate matrix")) {
    const bool one_each = (N == nobs);
    if (!one_each)
      owned_ = checked<double>(std::calloc(static_cast<size_t>(nvar) * nobs + 1, sizeof(double)),
                               1, "the covariate matrix");
    long long skip_x = 0;
    for (int k = 0; k < nvar; k++) {
      if (one_each) {
        rows_[k] = x + k * N;
        continue;
      }
      rows_[k] = owned_ + static_cast<long long>(k) * nobs;
      for (int i = 0; i < nobs; i++) {
        rows_[k][i] = x[skip_x];
        skip_x += nrep[i];
      }
    }
  }
  ~CovariateMatrix() {
    std::free(owned_);
    std::free(rows_);
  }
  CovariateMatrix(const CovariateMatrix &) = delete;
  CovariateMatrix &operator=(const CovariateMatrix &) = delete;
  double **get() const { return rows_; }

 private:
  double **rows_;
  double *owned_ = nullptr;
};

// Preconditions of a sampler run that would otherwise corrupt memory or
// make the run meaningless.  Writes a message and returns false on failure.
bool sampler_inputs_ok(const int *dims, const double *x, const double *y, const double *b2,
                       const double *theta, char *msg, size_t len) {
  const int n_obs = dims[0], n_node = dims[1], n_grid = dims[2], n_sweep = dims[3],
            n_var = dims[4];
  if (n_obs < 2) return std::snprintf(msg, len, "'nobs' must be >= 2 (got %d)", n_obs), false;
  if (n_node < 1) return std::snprintf(msg, len, "'nnode' must be >= 1 (got %d)", n_node), false;
  if (n_grid < 2) return std::snprintf(msg, len, "'ngrid' must be >= 2 (got %d)", n_grid), false;
  if (n_var < 1) return std::snprintf(msg, len, "'nvar' must be >= 1 (got %d)", n_var), false;
  if (n_sweep < 0)
    return std::snprintf(msg, len, "'nsweep' must be >= 0 (got %d)", n_sweep), false;
  const int *reps = dims + 5;
  long long N = 0;
  for (int n = 0; n < n_obs; n++) {
    if (reps[n] < 1)
      return std::snprintf(msg, len, "'nrep' must be >= 1 for every observation (observation %d "
                                     "has %d)", n + 1, reps[n]), false;
    N += reps[n];
  }
  if (N > std::numeric_limits<int>::max())
    return std::snprintf(msg, len, "too many responses (%lld)", N), false;
  if (!(b2[0] > 0) || !(b2[1] > 0) || !std::isfinite(b2[0]) || !std::isfinite(b2[1]))
    return std::snprintf(msg, len, "both 'b2' must be finite and > 0"), false;
  const double rho = theta[n_var + 2];
  if (!(rho >= 0 && rho <= 1))
    return std::snprintf(msg, len, "'rho' (theta[nvar + 3]) must lie in [0, 1] (got %g)", rho),
           false;
  for (long long i = 0; i < N * n_var; i++)
    if (!std::isfinite(x[i])) return std::snprintf(msg, len, "'x' must be finite"), false;
  long long s = 0;
  for (int n = 0; n < n_obs; n++) {
    for (int j = 0; j < reps[n]; j++) {
      if (!std::isfinite(y[s + j])) return std::snprintf(msg, len, "'y' must be finite"), false;
      if (j > 0 && y[s + j] < y[s + j - 1])
        return std::snprintf(msg, len, "'y' must be nondecreasing within each observation "
                                       "(observation %d is not)", n + 1), false;
    }
    s += reps[n];
  }
  return true;
}

enum class Outcome { done, error, interrupted };

// Runs f, turning a C++ failure into a message once every destructor inside
// f has run.  No R error is raised from here.
template <class F>
Outcome guarded(F f, char *msg, size_t len) {
  try {
    f();
    return Outcome::done;
  } catch (const Interrupted &) {
    return Outcome::interrupted;
  } catch (const std::bad_alloc &) {
    std::snprintf(msg, len, "cannot allocate memory");
  } catch (const std::exception &e) {
    std::snprintf(msg, len, "%s", e.what());
  } catch (...) {
    std::snprintf(msg, len, "unknown failure");
  }
  return Outcome::error;
}

}  // namespace

extern "C" {

void sweep(double **xMat, double *y, double *pnodes, double *anodes, double ***cmat_node,
           double ***cmat_grid, double *tune, double *b2, double *omega, double *proj,
           double *theta, double *st_b2, double *st_xi, double *st_omega, double *st_proj,
           double *st_px, double *st_theta, double *st_loglik, double *st_logpost,
           double *st_logdetR, double *acpt, int doRho, int doBase, double *tuneBase,
           double *acptBase) {
  const Storage st{st_b2, st_xi, st_omega, st_proj, st_px, st_theta, st_loglik, st_logpost,
                   st_logdetR};
  Chain chain(xMat, y, pnodes, anodes, cmat_node, cmat_grid, tune, b2, omega, proj, theta, st,
              acpt, doRho, doBase, tuneBase, acptBase);
  chain.run();
}

void mcmc(double *x, double *y, double *pnodes, double *anodes, double *tune, double *b2,
          double *omega, double *proj, double *theta, double *st_b2, double *st_xi,
          double *st_omega, double *st_proj, double *st_px, double *st_theta, double *st_loglik,
          double *st_logpost, double *st_logdetR, double *acpt, int doRho, int doBase,
          double *tuneBase, double *acptBase) {
  const CovariateMatrix xMat(x, total_responses());
  const CurveScratch scratch(false);
  const Mat3 grid_pair(2, nnode, 2 * ngrid, "the grid basis pair");
  const Mat3 node_pair(2, nnode, nnode, "the node correlation pair");
  sweep(xMat.get(), y, pnodes, anodes, node_pair.get(), grid_pair.get(), tune, b2, omega, proj,
        theta, st_b2, st_xi, st_omega, st_proj, st_px, st_theta, st_loglik, st_logpost,
        st_logdetR, acpt, doRho, doBase, tuneBase, acptBase);
}

void mirvo(double *x, double *y, int *dims, double *pnodes, double *anodes, double *hpar,
           double *tune, double *theta, double *b2, double *omega, double *proj, double *st_b2,
           double *st_xi, double *st_omega, double *st_proj, double *st_px, double *st_theta,
           double *st_loglik, double *st_logpost, double *st_logdetR, double *acpt, int *doRho,
           int *doBase, double *tuneBase, double *acptBase) {
  char msg[640];
  if (!sampler_inputs_ok(dims, x, y, b2, theta, msg, sizeof msg)) Rf_error("mirvo: %s", msg);
  initialize_tovak(dims, hpar);
  Rprintf("Parameters: nuL = %g, muL = %g, nuBp = %g, muBp = %g, nuBa = %g, muBa = %g\n", nuL,
          muL, nuBp, muBp, nuBa, muBa);
  GetRNGstate();
  const Outcome outcome = guarded(
      [&] {
        mcmc(x, y, pnodes, anodes, tune, b2, omega, proj, theta, st_b2, st_xi, st_omega,
             st_proj, st_px, st_theta, st_loglik, st_logpost, st_logdetR, acpt, *doRho, *doBase,
             tuneBase, acptBase);
      },
      msg, sizeof msg);
  PutRNGstate();
  if (outcome == Outcome::interrupted) Rf_onintr();
  if (outcome == Outcome::error) Rf_error("mirvo: %s", msg);
}

void fit(int *dims, double *pnodes, double *anodes, double *b2, double *xi, double *st_q) {
  if (dims[1] < 2) Rf_error("fit: 'ngrid' must be >= 2 (got %d)", dims[1]);
  if (dims[0] < 0) Rf_error("fit: 'nnode' must be >= 0 (got %d)", dims[0]);
  nnode = dims[0];
  ngrid = dims[1];
  nsweep = dims[2];
  incr = 1.0 / (ngrid - 1.0);
  char msg[640];
  const Outcome outcome = guarded(
      [&] {
        const CurveScratch scratch(true);
        for (long long m = 0; m < nsweep; m++)
          getq(pnodes, anodes, b2 + 2 * m, xi + m * nnode, st_q + 2 * m * ngrid,
               st_q + 2 * m * ngrid + ngrid);
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) Rf_error("fit: %s", msg);
}

// Evaluates one state with every recompute flag set.  Same layouts as the
// sampler entry; out receives loglik, logpost, logdetR, the projection's
// centre and width, then the nnode whitened coefficients.
void mirvo_eval(double *x, double *y, int *dims, double *pnodes, double *anodes, double *hpar,
                double *theta, double *b2, double *omega, double *proj, double *out) {
  char msg[640];
  if (!sampler_inputs_ok(dims, x, y, b2, theta, msg, sizeof msg)) Rf_error("mirvo: %s", msg);
  initialize_tovak(dims, hpar);
  int status = 0;
  const Outcome outcome = guarded(
      [&] {
        const CovariateMatrix xMat(x, total_responses());
        const CurveScratch scratch(false);
        const Mat node(nnode, nnode, "the node correlation");
        const Mat grid(nnode, 2 * ngrid, "the grid basis");
        const Block<> xi(nnode), rxi(nnode), px(nobs + 2), p0x(nobs);
        const Mat qc(2, ngrid, "the curves");
        double s0, s1;
        starting_scales(theta, &s0, &s1);
        double logdetR = 0;
        status = lpost(xMat.get(), y, pnodes, anodes, theta[0], theta + 1, s0, s1, b2, omega,
                       proj, px.get(), node.get(), grid.get(), &logdetR, xi.get(), rxi.get(),
                       qc.get(), p0x.get(), out, out + 1, 1, 1, 1, 1, 0);
        out[2] = logdetR;
        out[3] = px[nobs];
        out[4] = px[nobs + 1];
        for (int k = 0; k < nnode; k++) out[5 + k] = xi[k];
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) Rf_error("mirvo: %s", msg);
  if (status != 0) out[2] = kNaN;
}

void mirvo_threads(int *n) {
  if (n[0] > 0) options.threads = n[0];
  n[0] = thread_count();
}

}  // extern "C"
