// Benchmarks of the compiled core, run inside an embedded R so that the RNG,
// Rf_qt and Rprintf are R's own.
//
// Measures, in one run and with the literal algorithm beside the optimised
// one where there is a literal version (tests/cpp/literal.cpp):
//   1. one lpost call (all recompute flags 0, and doFun = 1);
//   2. seconds per sweep of the sampler entry, with the ratio literal/optimised
//      and a bitwise comparison of everything the two runs stored, and a
//      floor loop doing only the unavoidable work of a sweep;
//   3. time per sweep from 1,000 to 1,000,000 observations, 1 thread and more;
//   4. peak memory of a run (each size in a child process) against the size
//      of the caller's vectors.
//
// Usage: bench_mirvo [--quick] [--literal-big run|extrapolate]
//        bench_mirvo --pair BEFORE.so AFTER.so REPS  (the speed targets: two
//                    shared cores side by side, see CMakeLists.txt)
//        bench_mirvo --thread-scan   (seconds per sweep against threads)
//        bench_mirvo --mem NOBS THREADS      (one memory probe, used by 4.)
//        bench_mirvo --profile NAME NSWEEP [THREADS]  (optimised sweeps only, for perf;
//                    NAME: a, d401, d1001, g1001, rep, n10k, n100k, n1m)

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <R.h>
#include <Rembedded.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/Parse.h>
#define R_INTERFACE_PTRS 1
#include <Rinterface.h>

// The C interface (named mirvo_internal.h in older trees).
#if __has_include("c_interface.h")
#include "c_interface.h"
#else
#include "mirvo_internal.h"
#endif
#include "threads.h"
#include "utility.h"
// The check the package runs when it is loaded (absent from older trees).
#if __has_include("cauchy.h")
#include "cauchy.h"
#define MIRVO_CHECK_AT_LOAD() mirvo_core::check_cauchy_at_load()
#else
#define MIRVO_CHECK_AT_LOAD() ((void)0)
#endif
#if MIRVO_HAVE_LITERAL
#include "literal.h"
#endif

namespace {

// ---------------------------------------------------------------------------
// Embedded R: quiet console, seeding, errors caught at top level
// ---------------------------------------------------------------------------
void discard_console(const char *, int) {}

void quiet_console() {
  R_Outputfile = nullptr;
  ptr_R_WriteConsole = discard_console;
  ptr_R_WriteConsoleEx = nullptr;
}

bool eval_r(const std::string &code) {
  ParseStatus status;
  SEXP cmd = PROTECT(Rf_mkString(code.c_str()));
  SEXP exprs = PROTECT(R_ParseVector(cmd, -1, &status, R_NilValue));
  int err = status != PARSE_OK;
  for (R_xlen_t i = 0; !err && i < XLENGTH(exprs); ++i)
    R_tryEvalSilent(VECTOR_ELT(exprs, i), R_GlobalEnv, &err);
  UNPROTECT(2);
  return err == 0;
}

void set_seed(int seed) { eval_r("set.seed(" + std::to_string(seed) + ")"); }

std::function<void()> *g_toplevel_fn = nullptr;
void toplevel_trampoline(void *) { (*g_toplevel_fn)(); }

// Runs fn at R's top level; an R error inside it is reported and ends the
// benchmark (a benchmark of a failing call means nothing).
void at_toplevel(std::function<void()> fn, const char *what) {
  g_toplevel_fn = &fn;
  if (!R_ToplevelExec(toplevel_trampoline, nullptr)) {
    std::fprintf(stderr, "bench_mirvo: R error in %s\n", what);
    std::exit(1);
  }
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Median over `reps` samples of the time of one call of f; each sample
// repeats f often enough to last at least min_sample seconds.
double time_call(const std::function<void()> &f, int reps = 7, double min_sample = 0.02) {
  int inner = 1;
  for (;;) {
    const double t0 = now();
    for (int i = 0; i < inner; i++) f();
    const double t = now() - t0;
    if (t >= min_sample || inner >= (1 << 20)) break;
    inner = t <= 0 ? inner * 16 : std::max(inner * 2, static_cast<int>(inner * min_sample / t) + 1);
  }
  std::vector<double> s;
  for (int r = 0; r < reps; r++) {
    const double t0 = now();
    for (int i = 0; i < inner; i++) f();
    s.push_back((now() - t0) / inner);
  }
  return median(s);
}

long max_rss_kb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// ---------------------------------------------------------------------------
// Problems
// ---------------------------------------------------------------------------
struct Problem {
  std::string name;
  int nobs = 0, nvar = 0, ngrid = 0, nnode = 0;
  long long N = 0;
  std::vector<int> dims;  // nsweep (dims[3]) set per run
  std::vector<double> x, y, pnodes, anodes, hpar, tune, theta, b2, omega, proj, tuneBase;
};

// nobs observations with nrep = 1 (maxrep 1) or 1 + (i mod maxrep) sorted
// responses each; y = 1 + x.beta + N(0, 1.5^2) noise; 20-ish nodes on the
// two edges of the unit square.
Problem make_problem(const std::string &name, int nobs, int nvar, int ngrid, int nnode,
                     int maxrep, uint64_t seed = 12345) {
  Problem P;
  P.name = name;
  P.nobs = nobs;
  P.nvar = nvar;
  P.ngrid = ngrid;
  P.nnode = nnode;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> norm(0.0, 1.0);
  P.dims = {nobs, nnode, ngrid, 0, nvar};
  P.dims.resize(5 + nobs);
  for (int i = 0; i < nobs; i++) {
    P.dims[5 + i] = maxrep <= 1 ? 1 : 1 + i % maxrep;
    P.N += P.dims[5 + i];
  }
  const long long N = P.N;
  P.x.resize(N * nvar);
  P.y.resize(N);
  std::vector<double> beta(nvar);
  for (int k = 0; k < nvar; k++) beta[k] = (k % 2 ? -1.0 : 1.0) / (1 + k);
  long long s = 0;
  for (int i = 0; i < nobs; i++) {
    const int r = P.dims[5 + i];
    double lin = 1;
    for (int k = 0; k < nvar; k++) {
      const double v = norm(rng);
      lin += v * beta[k];
      for (int j = 0; j < r; j++) P.x[k * N + s + j] = v;  // repeated rows, as R passes them
    }
    for (int j = 0; j < r; j++) P.y[s + j] = lin + 1.5 * norm(rng);
    std::sort(P.y.begin() + s, P.y.begin() + s + r);
    s += r;
  }
  const int half = (nnode + 1) / 2;
  for (int j = 0; j < nnode; j++) {
    const int c = j % half;
    P.pnodes.push_back(half > 1 ? static_cast<double>(c) / (half - 1) : 0.5);
    P.anodes.push_back(j < half ? 0.0 : 1.0);
  }
  P.hpar = {6, 1, 2, 5, 2, 5, 0};
  for (int k = 0; k < nvar; k++) P.hpar.push_back(0);
  P.hpar.push_back(3);
  P.tune = {0.5, 0.3, 0.3, 0.2, 0.1};
  P.theta = {0.5};
  for (int k = 0; k < nvar; k++) P.theta.push_back(0.5 * beta[k]);
  P.theta.push_back(1.0);
  P.theta.push_back(0.5);
  P.b2 = {10, 1};
  for (int j = 0; j < nnode; j++) P.omega.push_back(0.3 * norm(rng));
  for (int k = 0; k < nvar; k++) P.proj.push_back(1.0 / (1 + k));
  P.tuneBase = {0.1, 0.1, 0.05};
  return P;
}

// The 18 nodes p in 0, 0.02, 0.1, 0.25, 0.5, 0.75, 0.9, 0.98, 1 on both
// edges (mirvo()'s default when these benchmarks were first run; its
// default is now the 10 nodes p in 0, 0.2, 0.5, 0.8, 1, which cost less),
// with mirvo()'s default priors, b2 at its prior mean and the default
// proposal scales; data as make_problem's.
Problem make_default_problem(const std::string &name, int nobs, int nvar, int ngrid) {
  Problem P = make_problem(name, nobs, nvar, ngrid, 18, 1);
  const double ps[] = {0, 0.02, 0.1, 0.25, 0.5, 0.75, 0.9, 0.98, 1};
  P.pnodes.clear();
  P.anodes.clear();
  for (int e = 0; e < 2; e++)
    for (double p : ps) {
      P.pnodes.push_back(p);
      P.anodes.push_back(e);
    }
  P.hpar = {6, 1, 10, 6, 10, 0.1, 0};
  for (int k = 0; k < nvar; k++) P.hpar.push_back(0);
  P.hpar.push_back(1);
  P.tune = {0.5, 0.5, 0.5, 0.3, 0.1};
  P.tuneBase = {0.05, 0.1, 0.05};
  P.b2 = {60, 1};
  return P;
}

// ---------------------------------------------------------------------------
// Sampler runs
// ---------------------------------------------------------------------------
using Entry = void (*)(double *, double *, int *, double *, double *, double *, double *,
                       double *, double *, double *, double *, double *, double *, double *,
                       double *, double *, double *, double *, double *, double *, double *,
                       int *, int *, double *, double *);

struct Outputs {
  std::vector<double> b2, omega, proj, theta, st_b2, st_xi, st_omega, st_proj, st_px, st_theta,
      st_loglik, st_logpost, st_logdetR, acpt, acptBase;
  std::vector<int> dims;
  size_t caller_bytes() const {
    size_t n = 0;
    for (const auto *v : {&st_b2, &st_xi, &st_omega, &st_proj, &st_px, &st_theta, &st_loglik,
                          &st_logpost, &st_logdetR})
      n += v->size() * sizeof(double);
    return n;
  }
  // FNV-1a over the bytes of every output vector: equal for bit-identical runs.
  uint64_t hash() const {
    uint64_t h = 1469598103934665603ULL;
    auto add = [&h](const void *p, size_t n) {
      const unsigned char *c = static_cast<const unsigned char *>(p);
      for (size_t i = 0; i < n; i++) h = (h ^ c[i]) * 1099511628211ULL;
    };
    for (const auto *v : {&b2, &omega, &proj, &theta, &st_b2, &st_xi, &st_omega, &st_proj,
                          &st_px, &st_theta, &st_loglik, &st_logpost, &st_logdetR, &acpt,
                          &acptBase})
      add(v->data(), v->size() * sizeof(double));
    return h;
  }
  bool operator==(const Outputs &o) const {
    auto same = [](const std::vector<double> &a, const std::vector<double> &b) {
      return a.size() == b.size() &&
             (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    return same(b2, o.b2) && same(omega, o.omega) && same(proj, o.proj) && same(theta, o.theta) &&
           same(st_b2, o.st_b2) && same(st_xi, o.st_xi) && same(st_omega, o.st_omega) &&
           same(st_proj, o.st_proj) && same(st_px, o.st_px) && same(st_theta, o.st_theta) &&
           same(st_loglik, o.st_loglik) && same(st_logpost, o.st_logpost) &&
           same(st_logdetR, o.st_logdetR) && same(acpt, o.acpt) && same(acptBase, o.acptBase);
  }
};

// Fresh caller vectors for a run of nsweep sweeps (all written, so resident).
Outputs make_outputs(const Problem &P, int nsweep) {
  Outputs o;
  o.dims = P.dims;
  o.dims[3] = nsweep;
  o.b2 = P.b2;
  o.omega = P.omega;
  o.proj = P.proj;
  o.theta = P.theta;
  const size_t m = nsweep;
  o.st_b2.assign(2 * m, 0);
  o.st_xi.assign(P.nnode * m, 0);
  o.st_omega.assign(P.nnode * m, 0);
  o.st_proj.assign(P.nvar * m, 0);
  o.st_px.assign(2 * m, 0);
  o.st_theta.assign((P.nvar + 3) * m, 0);
  o.st_loglik.assign(m, 0);
  o.st_logpost.assign(m, 0);
  o.st_logdetR.assign(m, 0);
  o.acpt.assign(5, 0);
  o.acptBase.assign(3, 0);
  return o;
}

void call_entry(Entry f, Problem &P, Outputs &o) {
  int doRho = 1, doBase = 1;
  at_toplevel(
      [&] {
        f(P.x.data(), P.y.data(), o.dims.data(), P.pnodes.data(), P.anodes.data(),
          P.hpar.data(), P.tune.data(), o.theta.data(), o.b2.data(), o.omega.data(),
          o.proj.data(), o.st_b2.data(), o.st_xi.data(), o.st_omega.data(), o.st_proj.data(),
          o.st_px.data(), o.st_theta.data(), o.st_loglik.data(), o.st_logpost.data(),
          o.st_logdetR.data(), o.acpt.data(), &doRho, &doBase, P.tuneBase.data(),
          o.acptBase.data());
      },
      "the sampler entry");
}

// Seconds of one entry call with nsweep sweeps from the seed; the outputs
// are kept in *keep if given.
double time_run(Entry f, Problem &P, int nsweep, int seed, Outputs *keep = nullptr) {
  Outputs o = make_outputs(P, nsweep);
  set_seed(seed);
  const double t0 = now();
  call_entry(f, P, o);
  const double t = now() - t0;
  if (keep) *keep = std::move(o);
  return t;
}

// Seconds per sweep: (median T(nsweep) - median T(0)) / nsweep, which leaves
// out the set-up and the initial evaluation.
double per_sweep(Entry f, Problem &P, int nsweep, int reps, Outputs *keep = nullptr) {
  std::vector<double> t0, tn;
  for (int r = 0; r < reps; r++) {
    t0.push_back(time_run(f, P, 0, 1));
    tn.push_back(time_run(f, P, nsweep, 1, r == 0 ? keep : nullptr));
  }
  return std::max(0.0, median(tn) - median(t0)) / nsweep;
}

// ---------------------------------------------------------------------------
// lpost
// ---------------------------------------------------------------------------
struct RowMat {
  std::vector<double> data;
  std::vector<double *> rows;
  RowMat(int n1, int n2) : data(static_cast<size_t>(n1) * n2), rows(n1) {
    for (int i = 0; i < n1; i++) rows[i] = data.data() + static_cast<size_t>(i) * n2;
  }
  double **get() { return rows.data(); }
};

// The model state and module-level scratch that lpost needs, as the
// sampler's set-up makes them.
struct ModelScratch {
  std::vector<double> pgrid_, eta_cond_;
  RowMat eta_, qd_;
  explicit ModelScratch(Problem &P)
      : pgrid_(P.ngrid), eta_cond_(2), eta_(2, P.ngrid), qd_(2, P.ngrid) {
    P.dims[3] = 0;
    initialize_tovak(P.dims.data(), P.hpar.data());
    pgrid = pgrid_.data();
    pgrid[0] = 0;
    for (int g = 1; g < ngrid; g++) pgrid[g] = pgrid[g - 1] + incr;
    eta = eta_.get();
    eta_cond = eta_cond_.data();
    qd = qd_.get();
  }
  ~ModelScratch() {
    pgrid = nullptr;
    eta = nullptr;
    eta_cond = nullptr;
    qd = nullptr;
  }
};

// One set of the buffers lpost reads and writes.
struct LpostSet {
  RowMat xMat, cmat_node, cmat_grid, q;
  std::vector<double> xi, rxi, px, p0x, bet0;
  double logdetR = 0, loglik = 0, logpost = 0, mu0, sigma0, sigma1;
  explicit LpostSet(const Problem &P)
      : xMat(P.nvar, P.nobs), cmat_node(P.nnode, P.nnode), cmat_grid(P.nnode, 2 * P.ngrid),
        q(2, P.ngrid), xi(P.nnode), rxi(P.nnode), px(P.nobs + 2), p0x(P.nobs),
        bet0(P.theta.begin() + 1, P.theta.begin() + 1 + P.nvar) {
    long long s = 0;
    for (int i = 0; i < P.nobs; i++) {
      for (int k = 0; k < P.nvar; k++) xMat.rows[k][i] = P.x[k * P.N + s];
      s += P.dims[5 + i];
    }
    mu0 = P.theta[0];
    const double sc = P.theta[P.nvar + 1], rho = P.theta[P.nvar + 2];
    sigma0 = std::sqrt(rho + rho) * sc;
    sigma1 = std::sqrt((1 - rho) + (1 - rho)) * sc;
  }
};

template <class L>
void call_lpost(L lp, Problem &P, LpostSet &S, int doMat, int doFun, int doProj, int doBet0) {
  lp(S.xMat.get(), P.y.data(), P.pnodes.data(), P.anodes.data(), S.mu0, S.bet0.data(),
     S.sigma0, S.sigma1, P.b2.data(), P.omega.data(), P.proj.data(), S.px.data(),
     S.cmat_node.get(), S.cmat_grid.get(), &S.logdetR, S.xi.data(), S.rxi.data(), S.q.get(),
     S.p0x.data(), &S.loglik, &S.logpost, doMat, doFun, doProj, doBet0, 0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// Floor: only the unavoidable work of one sweep
// ---------------------------------------------------------------------------
struct Floor {
  std::vector<double> A;  // a nondecreasing array of ngrid grid quantiles
  std::vector<double> w;  // per-observation weight
  std::vector<double> p0x, curve;
  std::vector<int> start;
  double sink = 0;

  explicit Floor(Problem &P) : A(P.ngrid), w(P.nobs), p0x(P.nobs), curve(P.ngrid),
                               start(P.nobs + 1) {
    const double inc = 1.0 / (P.ngrid - 1.0);
    double p = 0;
    for (int g = 0; g < P.ngrid; g++, p += inc) {
      curve[g] = g == P.ngrid - 1 ? 1.0 : p;
      A[g] = std::clamp(Rf_qt(curve[g], 1.0, 1, 0), -1e10, 1e10);
    }
    start[0] = 0;
    for (int n = 0; n < P.nobs; n++) {
      start[n + 1] = start[n] + P.dims[5 + n];
      w[n] = 1.0 + 0.1 * std::sin(n);
      p0x[n] = 0.5 * std::cos(n);
    }
  }

  // Parts of the sweep's floor: 1 likelihoods, 2 exponentials, 4 bigQ.
  void sweep(const Problem &P, int parts = 7) {
    const int ng = P.ngrid, nn = P.nnode, last = ng - 1;
    const double lincr_ = std::log(1.0 / (ng - 1.0));
    const double *a = A.data(), *y = P.y.data();
    double acc = 0;
    // Five likelihoods: node value, two bandwidths, projection, base move.
    for (int l = 0; l < ((parts & 1) ? 5 : 0); l++) {
      const double mu0 = 1.0 + 1e-3 * l;
      for (int n = 0; n < P.nobs; n++) {
        const int s = start[n], e = start[n + 1];
        const double r0 = y[s] - mu0 - p0x[n];
        int lo = 0, hi = last;
        while (hi - lo > 1) {
          const int mid = lo + (hi - lo) / 2;
          if (r0 > a[mid]) lo = mid; else hi = mid;
        }
        const double width = w[n] * (a[hi] - a[hi - 1]);
        for (int j = s; j < e; j++) acc += lincr_ - std::log(width + 0.0 * y[j]);
      }
    }
    // Two node-correlation and grid-basis refreshes.
    for (int rep = 0; rep < ((parts & 2) ? 2 : 0); rep++) {
      const double b0 = P.b2[0] * (1 + 0.01 * rep), b1 = P.b2[1];
      for (int k = 0; k < nn; k++)
        for (int k2 = 0; k2 < k; k2++) {
          const double dp = P.pnodes[k] - P.pnodes[k2], da = P.anodes[k] - P.anodes[k2];
          acc += std::exp(-b0 * (dp * dp) - b1 * (da * da));
        }
      for (int j = 0; j < nn; j++) {
        const double va0 = b1 * P.anodes[j] * P.anodes[j];
        const double va1 = b1 * (P.anodes[j] - 1) * (P.anodes[j] - 1);
        for (int g = 0; g < ng; g++) {
          const double dp = P.pnodes[j] - curve[g];
          const double vp = -(b0 * (dp * dp));
          acc += std::exp(vp - va0) + std::exp(vp - va1);
        }
      }
    }
    // bigQ of three new curve pairs (node value and the two bandwidths).
    for (int c = 0; c < ((parts & 4) ? 6 : 0); c++)
      for (int g = 0; g < ng; g++) {
        const double v = Rf_qt(curve[g], 1.0, 1, 0);
        acc += v < -1e10 ? -1e10 : (v > 1e10 ? 1e10 : v);
      }
    sink += acc;
  }
};

// ---------------------------------------------------------------------------
// Memory probe (run in a child process)
// ---------------------------------------------------------------------------
int memory_probe(int nobs, int threads) {
  mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = threads; });
  Problem P = make_problem("mem", nobs, 5, 101, 20, 1);
  const int nsweep = 10;
  Outputs o = make_outputs(P, nsweep);
  size_t caller = P.x.size() * sizeof(double) + P.y.size() * sizeof(double) +
                  P.dims.size() * sizeof(int) + o.caller_bytes();
  set_seed(1);
  const long before = max_rss_kb();
  call_entry(::mirvo, P, o);
  const long after = max_rss_kb();
  std::printf("%d %d %.3f %.3f\n", nobs, threads, caller / 1048576.0,
              (after - before) / 1024.0);
  return 0;
}

struct MemRow {
  int nobs, threads;
  double caller_mb, extra_mb;
};

bool run_probe(int nobs, int threads, MemRow *row) {
  const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --mem " +
                          std::to_string(nobs) + " " + std::to_string(threads);
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return false;
  const int got = std::fscanf(p, "%d %d %lf %lf", &row->nobs, &row->threads, &row->caller_mb,
                              &row->extra_mb);
  pclose(p);
  return got == 4;
}

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------
std::string fmt_time(double s) {
  char b[32];
  if (s < 0) return "-";
  if (s < 1e-3) std::snprintf(b, sizeof b, "%.2f us", s * 1e6);
  else if (s < 1) std::snprintf(b, sizeof b, "%.3f ms", s * 1e3);
  else std::snprintf(b, sizeof b, "%.2f s", s);
  return b;
}

std::string fmt_ratio(double r) {
  char b[32];
  if (!(r > 0) || !std::isfinite(r)) return "-";
  std::snprintf(b, sizeof b, r >= 100 ? "%.0fx" : "%.1fx", r);
  return b;
}

struct Args {
  bool quick = false;
  bool literal_big_run = false;
};

void bench_lpost(const Args &a) {
  std::printf("\n## 1. One lpost call (nvar 3, nnode 20, one response per observation, "
              "1 thread)\n\n");
  std::printf("| nobs | ngrid | flags | literal | optimised | ratio | same bits |\n");
  std::printf("|---:|---:|---|---:|---:|---:|---|\n");
  for (int nobs : {1000, 100000})
    for (int ngrid : {101, 1001}) {
      Problem P = make_problem("lpost", nobs, 3, ngrid, 20, 1);
      ModelScratch scratch(P);
      LpostSet opt(P);
      call_lpost(::lpost, P, opt, 1, 1, 1, 1);
#if MIRVO_HAVE_LITERAL
      LpostSet lit(P);
      call_lpost(literal::lpost, P, lit, 1, 1, 1, 1);
#endif
      for (int doFun : {0, 1}) {
        const double t_opt = time_call([&] { call_lpost(::lpost, P, opt, 0, doFun, 0, 0); });
        double t_lit = -1;
        std::string same = "-";
#if MIRVO_HAVE_LITERAL
        const int reps = (a.quick || static_cast<long long>(nobs) * ngrid > 1e7) ? 3 : 5;
        t_lit = time_call([&] { call_lpost(literal::lpost, P, lit, 0, doFun, 0, 0); }, reps,
                          0.05);
        same = same_bits(opt.loglik, lit.loglik) && same_bits(opt.logpost, lit.logpost) ? "yes"
                                                                                          : "NO";
#endif
        std::printf("| %d | %d | %s | %s | %s | %s | %s |\n", nobs, ngrid,
                    doFun ? "doFun=1" : "all 0", fmt_time(t_lit).c_str(),
                    fmt_time(t_opt).c_str(), fmt_ratio(t_lit / t_opt).c_str(), same.c_str());
        std::fflush(stdout);
      }
    }
}

struct SweepCase {
  std::string label;
  int nobs, nvar, ngrid, maxrep;
  int nsweep_opt, nsweep_lit;  // nsweep_lit 0: extrapolated
};

struct FloorRow {
  std::string label;
  double total, lik, exps, bigq;
};


void bench_sweeps(const Args &a) {
  const int q = a.quick ? 4 : 1;
  std::vector<SweepCase> cases = {
      {"nobs 1,000, nvar 3, ngrid 101", 1000, 3, 101, 1, 2000 / q, 20 / q},
      {"nobs 1,000, nvar 3, ngrid 1001", 1000, 3, 1001, 1, 400 / q, 4},
      {"nobs 100, 1-20 sorted responses, ngrid 101", 100, 3, 101, 20, 2000 / q, 40 / q},
      {"nobs 100,000, nvar 5, ngrid 101", 100000, 5, 101, 1, 20 / q, 2},
      {"nobs 1,000,000, nvar 5, ngrid 101", 1000000, 5, 101, 1, 4, a.literal_big_run ? 1 : 0},
  };
  std::printf("\n## 2. Seconds per sweep, literal vs optimised (1 thread), and the floor\n\n");
  std::printf("| case | literal | optimised | literal/optimised | floor | optimised/floor | "
              "same bits |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  double lit_sweep_100k = -1, lit_lpost_100k = -1;
  std::vector<FloorRow> floors;
  for (const SweepCase &c : cases) {
    Problem P = make_problem(c.label, c.nobs, c.nvar, c.ngrid, 20, c.maxrep);
    mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = 1; });
    Outputs opt_out, lit_out;
    const int reps = c.nobs >= 1000000 ? 2 : 3;
    const double t_opt = per_sweep(::mirvo, P, c.nsweep_opt, reps, &opt_out);
    double t_lit = -1;
    std::string same = "-";
    std::string note;
#if MIRVO_HAVE_LITERAL
    if (c.nsweep_lit > 0) {
      t_lit = per_sweep(literal::mirvo, P, c.nsweep_lit, c.nobs <= 1000 ? 3 : 1, &lit_out);
      Outputs o2;
      time_run(::mirvo, P, c.nsweep_lit, 1, &o2);
      same = o2 == lit_out ? "yes" : "NO";
      if (c.nobs == 100000) {
        lit_sweep_100k = t_lit;
        ModelScratch scratch(P);
        LpostSet lit(P);
        call_lpost(literal::lpost, P, lit, 1, 1, 1, 1);
        lit_lpost_100k = time_call([&] { call_lpost(literal::lpost, P, lit, 0, 0, 0, 0); }, 3, 0);
      }
    } else if (lit_sweep_100k > 0) {
      // Literal sweep extrapolated: its time at 100,000 scaled by the ratio
      // of one literal lpost call at this size to one at 100,000.
      ModelScratch scratch(P);
      LpostSet lit(P);
      call_lpost(literal::lpost, P, lit, 1, 1, 1, 1);
      const double t_lp = time_call([&] { call_lpost(literal::lpost, P, lit, 0, 0, 0, 0); }, 1, 0);
      t_lit = lit_sweep_100k * t_lp / lit_lpost_100k;
      note = " (literal extrapolated)";
    }
#endif
    Floor fl(P);
    const double t_floor = time_call([&] { fl.sweep(P); }, 5, 0.05);
    FloorRow fr{c.label, t_floor, time_call([&] { fl.sweep(P, 1); }, 5, 0.05),
                time_call([&] { fl.sweep(P, 2); }, 5, 0.05),
                time_call([&] { fl.sweep(P, 4); }, 5, 0.05)};
    floors.push_back(fr);
    std::printf("| %s%s | %s | %s | %s | %s | %s | %s |\n", c.label.c_str(), note.c_str(),
                fmt_time(t_lit).c_str(), fmt_time(t_opt).c_str(),
                fmt_ratio(t_lit / t_opt).c_str(), fmt_time(t_floor).c_str(),
                fmt_ratio(t_opt / t_floor).c_str(), same.c_str());
    std::fflush(stdout);
  }
  std::printf("\nParts of the floor (each timed alone):\n\n");
  std::printf("| case | 5 likelihoods (1 log per response, 1 bisection per observation) | "
              "exponentials of 2 refreshes | bigQ of 3 curve pairs |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (const FloorRow &f : floors)
    std::printf("| %s | %s | %s | %s |\n", f.label.c_str(), fmt_time(f.lik).c_str(),
                fmt_time(f.exps).c_str(), fmt_time(f.bigq).c_str());
}

// Seconds per sweep from 1,000 to 1,000,000 observations (R's defaults:
// 18 nodes, ngrid 401; nvar 3), on one thread and with the thread rule of
// the package at a quarter of the cores and at all of them.  Linear scaling
// is time per observation within 1.2x of its value at 1,000 observations.
void bench_scaling(const Args &a) {
  const int ncpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const int mid = std::max(2, ncpu / 4);
  std::printf("\n## 3. Scaling of the sweep (nvar 3, ngrid 401, 18 nodes; "
              "this machine: %d cores)\n\n", ncpu);
  std::printf("| nobs | 1 thread | per observation / at 1,000 (target <= 1.2) | %d threads | "
              "%d threads | speed-up (%d) | default threads | speed-up (default) |\n", mid,
              ncpu, ncpu);
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  double t1000 = -1;
  for (int nobs : {1000, 10000, 100000, 1000000}) {
    Problem P = make_default_problem("scale", nobs, 3, 401);
    const int nsweep = std::max(4, static_cast<int>(2000000LL / nobs) / (a.quick ? 4 : 1));
    const int reps = nobs >= 1000000 ? 2 : 3;
    mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = 1; });
    const double t1 = per_sweep(::mirvo, P, nsweep, reps);
    if (nobs == 1000) t1000 = t1;
    mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = mid; });
    const double tm = per_sweep(::mirvo, P, nsweep, reps);
    mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = ncpu; });
    const double ta = per_sweep(::mirvo, P, nsweep, reps);
    mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = 0; });
    const double td = per_sweep(::mirvo, P, nsweep, reps);
    const double rel = (t1 / nobs) / (t1000 / 1000);
    std::printf("| %d | %s | %.2f (%s) | %s | %s | %s | %s | %s |\n", nobs, fmt_time(t1).c_str(),
                rel, rel <= 1.2 ? "met" : "NOT met", fmt_time(tm).c_str(), fmt_time(ta).c_str(),
                fmt_ratio(t1 / ta).c_str(), fmt_time(td).c_str(), fmt_ratio(t1 / td).c_str());
    std::fflush(stdout);
  }
  mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = 1; });
}

void bench_memory() {
  const int ncpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("\n## 4. Peak memory of a run (nvar 5, ngrid 101, nnode 20, 10 sweeps; "
              "each in a child process)\n\n");
  std::printf("| nobs | threads | caller's vectors | extra peak RSS of the run | extra / caller |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  for (int nobs : {10000, 100000, 1000000})
    for (int threads : {1, ncpu}) {
      MemRow m{};
      if (!run_probe(nobs, threads, &m)) {
        std::printf("| %d | %d | probe failed | | |\n", nobs, threads);
        continue;
      }
      std::printf("| %d | %d | %.1f MB | %.1f MB | %.0f%% |\n", m.nobs, m.threads, m.caller_mb,
                  m.extra_mb, 100 * m.extra_mb / m.caller_mb);
      std::fflush(stdout);
    }
}

// The speed targets side by side: the sweeps of this tree's core and of an
// earlier tree's core (each a shared library, opened with RTLD_LOCAL), on
// one thread, alternating run by run so that both see the same load of a
// shared machine.  Prints one table row per case: the median seconds per
// sweep of each, the median of the paired ratios, and whether every stored
// value is bit for bit the same.
int pair_mode(const char *before_so, const char *after_so, int reps) {
  struct Core {
    Entry mirvo = nullptr;
    bool open(const char *path) {
      void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        std::fprintf(stderr, "bench_mirvo: %s\n", dlerror());
        return false;
      }
      auto setup = reinterpret_cast<void (*)(int)>(dlsym(h, "mirvo_bench_setup"));
      mirvo = reinterpret_cast<Entry>(dlsym(h, "mirvo"));
      if (!setup || !mirvo) return false;
      setup(1);
      return true;
    }
  } before, after;
  if (!before.open(before_so) || !after.open(after_so)) return 1;
  struct Case {
    const char *label;
    bool defaults;
    int ngrid, nsweep;
  } cases[] = {
      {"nobs 1,000, nvar 3, ngrid 401, 18 nodes", true, 401, 1000},
      {"nobs 1,000, nvar 3, ngrid 1001, 18 nodes", true, 1001, 400},
      {"nobs 1,000, nvar 3, ngrid 401, 20 nodes", false, 401, 1000},
      {"nobs 1,000, nvar 3, ngrid 1001, 20 nodes", false, 1001, 400},
  };
  std::printf("| case | 7b1a773 | this tree | sweeps/s 7b1a773 | sweeps/s this tree | speed-up "
              "| target | same bits |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---|---|\n");
  for (const Case &c : cases) {
    Problem P = c.defaults ? make_default_problem(c.label, 1000, 3, c.ngrid)
                           : make_problem(c.label, 1000, 3, c.ngrid, 20, 1);
    std::vector<double> tb, ta, ratio;
    Outputs ob, oa;
    for (int r = 0; r < reps; r++) {
      // Alternate which core goes first.
      for (int k = 0; k < 2; k++) {
        const bool b = (k == 0) == (r % 2 == 0);
        const double t = per_sweep(b ? before.mirvo : after.mirvo, P, c.nsweep, 1,
                                   r == 0 ? (b ? &ob : &oa) : nullptr);
        (b ? tb : ta).push_back(t);
      }
      ratio.push_back(tb.back() / ta.back());
    }
    const double mb = median(tb), ma = median(ta), sp = median(ratio);
    std::printf("| %s | %s | %s | %.0f | %.0f | %.2fx | >= 1.3x: %s | %s |\n", c.label,
                fmt_time(mb).c_str(), fmt_time(ma).c_str(), 1 / mb, 1 / ma, sp,
                sp >= 1.3 ? "met" : "NOT met", ob == oa ? "yes" : "NO");
    std::fflush(stdout);
  }
  return 0;
}

// Seconds per sweep against the number of responses for several thread
// counts, with threads forced on however small the problem (the data for
// the rule of threads.h: from how many responses per thread a thread pays).
int thread_scan_mode() {
  const int ncpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<int> counts = {1, 2, 4, 8};
  if (ncpu > 8) counts.push_back(ncpu);
  const mirvo_core::Options saved = mirvo_core::options();
  std::printf("| nobs |");
  for (int t : counts) std::printf(" %d threads |", t);
  std::printf(" fastest |\n|---:|");
  for (size_t i = 0; i <= counts.size(); i++) std::printf("---:|");
  std::printf("\n");
  for (int nobs : {2000, 5000, 10000, 20000, 50000, 100000, 300000, 1000000}) {
    Problem P = make_problem("scan", nobs, 3, 401, 20, 1);
    const int nsweep = std::max(4, static_cast<int>(3000000LL / nobs));
    std::printf("| %d |", nobs);
    double best = 1e300, one = -1;
    int best_t = 1;
    for (int t : counts) {
      mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = t; });
      mirvo_core::edit_options([&](mirvo_core::Options &o) { o.parallel_min_work = 1; });
      // More threads than free cores can be many times slower than one
      // thread on a loaded machine: a first short run decides whether the
      // full one is worth it.
      const double quick = per_sweep(::mirvo, P, std::max(2, nsweep / 8), 1);
      if (one > 0 && quick > 10 * one) {
        std::printf(" %s (1 run) |", fmt_time(quick).c_str());
        std::fflush(stdout);
        continue;
      }
      const double sec = per_sweep(::mirvo, P, nsweep, 3);
      if (t == 1) one = sec;
      if (sec < best) {
        best = sec;
        best_t = t;
      }
      std::printf(" %s |", fmt_time(sec).c_str());
      std::fflush(stdout);
    }
    std::printf(" %d |\n", best_t);
  }
  mirvo_core::set_options(saved);
  return 0;
}

int profile_mode(const std::string &name, int nsweep, int threads) {
  mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = threads; });
  Problem P = name == "d401"    ? make_default_problem(name, 1000, 3, 401)
              : name == "d1001" ? make_default_problem(name, 1000, 3, 1001)
              : name == "g1001" ? make_problem(name, 1000, 3, 1001, 20, 1)
              : name == "rep"   ? make_problem(name, 100, 3, 101, 20, 20)
              : name == "n100k" ? make_problem(name, 100000, 5, 101, 20, 1)
              : name == "n10k"  ? make_problem(name, 10000, 5, 101, 20, 1)
              : name == "n1m"   ? make_problem(name, 1000000, 5, 101, 20, 1)
                                : make_problem(name, 1000, 3, 101, 20, 1);
  const double t0 = time_run(::mirvo, P, 0, 1);
  const double t = time_run(::mirvo, P, nsweep, 1);
  std::printf("%s: %d sweeps in %.3f s (set-up and first evaluation %.3f s), %d threads\n",
              name.c_str(), nsweep, t, t0, threads);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setenv("R_HOME", MIRVO_R_HOME, 0);
  const char *r_argv[] = {"R", "--vanilla", "--silent", "--no-echo"};
  Rf_initEmbeddedR(4, const_cast<char **>(r_argv));
  quiet_console();
  MIRVO_CHECK_AT_LOAD();

  Args a;
  int rc = -1;
  for (int i = 1; i < argc; i++) {
    const std::string s = argv[i];
    if (s == "--quick") a.quick = true;
    else if (s == "--literal-big" && i + 1 < argc) a.literal_big_run = std::string(argv[++i]) == "run";
    else if (s == "--mem" && i + 2 < argc) rc = memory_probe(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]));
    else if (s == "--thread-scan") rc = thread_scan_mode();
    else if (s == "--pair" && i + 3 < argc)
      rc = pair_mode(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]));
    else if (s == "--profile" && i + 2 < argc)
      rc = profile_mode(argv[i + 1], std::atoi(argv[i + 2]), i + 3 < argc ? std::atoi(argv[i + 3]) : 1);
  }
  if (rc >= 0) {
    Rf_endEmbeddedR(0);
    return rc;
  }

  std::printf("# mirvo benchmarks (%s)\n", MIRVO_HAVE_LITERAL ? "literal beside optimised"
                                                              : "optimised only: no literal.cpp");
  bench_lpost(a);
  bench_sweeps(a);
  bench_scaling(a);
  bench_memory();
  Rf_endEmbeddedR(0);
  return 0;
}
