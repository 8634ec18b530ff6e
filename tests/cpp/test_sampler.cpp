// The sampler entry against the literal sampler: for the same seed every
// output vector, the console output and the position of R's random stream
// afterwards are identical.  Also the entry's faults: precondition errors,
// interrupts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "literal.h"
#include "c_interface.h"
#include "options_guard.h"
#include "r_harness.h"
#include "twin_nodes.h"

extern "C" {
// R's own flag for a pending user interrupt; the interrupt test sets it by hand in place of a key
// press.
extern int R_interrupts_pending;
}

namespace {

using mirvo_core::edit_options;
using mirvo_core::options;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// All 25 argument vectors of one run.
struct Args {
  // x is stored by column: covariate k of row i is x[k * N + i], with N the total number of
  // responses. y holds the observations one after another, ascending within each.
  std::vector<double> x, y;
  // nobs, nnode, ngrid, nsweep and nvar, then from index 5 on the number of responses of each
  // observation.
  std::vector<int> dims;
  std::vector<double> pnodes, anodes, hpar, tune, theta, b2, omega, proj;
  std::vector<double> st_b2, st_xi, st_omega, st_proj, st_px, st_theta, st_loglik, st_logpost,
      st_logdetR;
  std::vector<double> acpt, tuneBase, acptBase;
  int doRho = 1, doBase = 1;

  int nobs() const { return dims[0]; }
  int nsweep() const { return dims[3]; }
  // Sizes come from dims, so this must run again after any change to dims and before the call.
  // Negative dimensions count as zero here; converted to size_t they would ask for a huge vector.
  void size_storage() {
    const size_t m = dims[3] > 0 ? dims[3] : 0, nn = dims[1] > 0 ? dims[1] : 0,
                 nv = dims[4] > 0 ? dims[4] : 0;
    const double s = -777;  // written blocks overwrite it
    st_b2.assign(2 * m, s);
    st_xi.assign(nn * m, s);
    st_omega.assign(nn * m, s);
    st_proj.assign(nv * m, s);
    st_px.assign(2 * m, s);
    st_theta.assign((nv + 3) * m, s);
    st_loglik.assign(m, s);
    st_logpost.assign(m, s);
    st_logdetR.assign(m, s);
  }
  // Takes the entry as a parameter so that the literal and the tested sampler receive the very
  // same argument list. Nearly all arguments are plain double pointers, so the compiler would not
  // notice two of them swapped.
  template <class Entry>
  void call(Entry entry) {
    entry(x.data(), y.data(), dims.data(), pnodes.data(), anodes.data(), hpar.data(),
          tune.data(), theta.data(), b2.data(), omega.data(), proj.data(), st_b2.data(),
          st_xi.data(), st_omega.data(), st_proj.data(), st_px.data(), st_theta.data(),
          st_loglik.data(), st_logpost.data(), st_logdetR.data(), acpt.data(), &doRho, &doBase,
          tuneBase.data(), acptBase.data());
  }
  // Empty when every vector is equal bit for bit, else the first difference.
  std::string diff(const Args &o) const {
    // The vectors compared are the state, the stored draws and the acceptance figures; the data,
    // dims, hpar and the tuning vectors are not looked at.
    const std::pair<const char *, std::pair<const std::vector<double> *,
                                            const std::vector<double> *>>
        vs[] = {{"theta", {&theta, &o.theta}},         {"b2", {&b2, &o.b2}},
                {"omega", {&omega, &o.omega}},         {"proj", {&proj, &o.proj}},
                {"st_b2", {&st_b2, &o.st_b2}},         {"st_xi", {&st_xi, &o.st_xi}},
                {"st_omega", {&st_omega, &o.st_omega}}, {"st_proj", {&st_proj, &o.st_proj}},
                {"st_px", {&st_px, &o.st_px}},         {"st_theta", {&st_theta, &o.st_theta}},
                {"st_loglik", {&st_loglik, &o.st_loglik}},
                {"st_logpost", {&st_logpost, &o.st_logpost}},
                {"st_logdetR", {&st_logdetR, &o.st_logdetR}},
                {"acpt", {&acpt, &o.acpt}},           {"acptBase", {&acptBase, &o.acptBase}}};
    for (const auto &v : vs) {
      const std::vector<double> &a = *v.second.first, &b = *v.second.second;
      if (a.size() != b.size()) return std::string(v.first) + ": sizes differ";
      // The message prints six decimals, so two values that differ only in their last bits can
      // look identical in it.
      for (size_t i = 0; i < a.size(); i++)
        if (!same(a[i], b[i]))
          return std::string(v.first) + "[" + std::to_string(i) + "]: " + std::to_string(a[i]) +
                 " vs " + std::to_string(b[i]);
    }
    return "";
  }
};

// Draws a small problem from gen. Edge cases turn up with fixed chances: no sweeps, tied
// responses, zero tuning values, rho at exactly 0 or 1. All cases share one generator, so adding
// or moving a draw here changes every later case of a test.
Args random_run(std::mt19937 &gen) {
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 1);
  // Gives a with probability p, else b. Both arguments are evaluated before the choice, so any
  // draws inside them are spent either way.
  auto pick = [&](double p, double a, double b) { return u(gen) < p ? a : b; };
  Args r;
  // Ranges: 2 to 50 observations, 1 to 8 nodes, 2 to 41 grid points, 1 to 3 covariates.
  const int nobs = 2 + gen() % 49, nnode = 1 + gen() % 8, ngrid = 2 + gen() % 40,
            nvar = 1 + gen() % 3;
  const int sweeps[] = {0, 1, 3, 4, 5, 7, 20, 60};
  const int nsweep = sweeps[gen() % 8];
  r.dims = {nobs, nnode, ngrid, nsweep, nvar};
  const int maxrep = 1 + gen() % 4;
  int N = 0;
  for (int n = 0; n < nobs; n++) {
    r.dims.push_back(1 + gen() % maxrep);
    N += r.dims.back();
  }
  std::vector<double> bet(nvar);
  for (double &b : bet) b = z(gen);
  r.x.resize(static_cast<size_t>(N) * nvar);
  for (double &v : r.x) v = z(gen);
  int row = 0;
  for (int n = 0; n < nobs; n++) {
    double lin = 1;
    // Only the covariates of the observation's first row enter the mean, although each of its rows
    // has its own values in x.
    for (int k = 0; k < nvar; k++) lin += bet[k] * r.x[k * N + row];
    std::vector<double> ys;
    // About 15% of the responses after the first repeat the one before, which gives exact ties.
    for (int j = 0; j < r.dims[5 + n]; j++)
      ys.push_back(u(gen) < 0.15 && !ys.empty() ? ys.back() : lin + 2 * z(gen));
    // The entry rejects responses that descend within an observation, so each group is sorted
    // before it is appended.
    std::sort(ys.begin(), ys.end());
    r.y.insert(r.y.end(), ys.begin(), ys.end());
    row += r.dims[5 + n];
  }
  // Index dims[5] - 1 is the last response of the first observation, so the huge value keeps that
  // group ascending.
  if (u(gen) < 0.05) r.y[r.dims[5]-1] = 1e11;  // above every grid quantile: loglik -Inf
  for (int j = 0; j < nnode; j++) {
    r.pnodes.push_back(u(gen));
    // With probability 0.3 the node sits exactly on an edge, 0 or 1, instead of inside the
    // interval.
    r.anodes.push_back(pick(0.3, std::round(u(gen)), u(gen)));
    r.omega.push_back(z(gen));
  }
  r.hpar = {3, 2, 2, 5, 2, 4, 0.5};
  for (int k = 0; k < nvar; k++) r.hpar.push_back(0.2 * z(gen));
  r.hpar.push_back(pick(0.3, 3.0, 1 + 5 * u(gen)));
  r.tune = {pick(0.2, 0, 0.5), pick(0.2, 0, 0.4), pick(0.2, 0, 0.4), pick(0.2, 0, 0.3),
            pick(0.2, 0, 0.2)};
  r.tuneBase = {pick(0.2, 0, 0.3), pick(0.2, 0, 0.3), pick(0.2, 0, 0.2)};
  const double w = u(gen);
  // For example w = 0.1 gives rho 0, w = 0.2 gives rho 1, and w = 0.6 draws it uniformly.
  const double rho = w < 0.15 ? 0.0 : (w < 0.3 ? 1.0 : u(gen));
  r.theta = {z(gen)};
  for (int k = 0; k < nvar; k++) r.theta.push_back(bet[k] + 0.1 * z(gen));
  r.theta.push_back(std::exp(0.5 * z(gen)));
  r.theta.push_back(rho);
  r.b2 = {std::exp(z(gen)), std::exp(z(gen))};
  for (int k = 0; k < nvar; k++) r.proj.push_back(z(gen));
  r.acpt.assign(5, 0.0);
  r.acptBase.assign(3, 0.0);
  if (u(gen) < 0.2) r.acpt[1] = 2;  // counts add on top of what the caller passed
  r.doRho = gen() % 2;
  r.doBase = gen() % 2;
  r.size_storage();
  return r;
}

// Each row must reproduce the literal run bit for bit: these options may change how a result is
// computed, never the result. Rows with four values leave the remaining members at their defaults.
const Config kConfigs[] = {{true, true, true, 1},
                           {false, false, false, 1},
                           {true, true, true, 4},
                           {true, false, false, 4},
                           {true, true, true, 1, false, false},
                           {false, false, false, 1, true, false},
                           {true, true, false, 4, false, true}};

// The next number of R's stream, which differs between two runs that consumed different amounts of
// it. A failed evaluation gives NaN, which compares unequal even to itself, so it cannot pass as a
// match.
double next_uniform() {
  SEXP v = R_NilValue;
  if (!rtest::eval_r("runif(1)", &v)) return kNaN;
  return REAL(v)[0];
}

}  // namespace

TEST(Sampler, MatchesLiteralForTheSameSeed) {
  OptionsGuard guard;
  std::mt19937 gen(99);
  // The last 60 cases have node sets whose grid-basis blocks repeat.
  for (int c = 0; c < 260; c++) {
    Args input = random_run(gen);
    if (c >= 200) twin_nodes(input.pnodes, input.anodes);
    // The entries write into their arguments, so every run works on its own copy and input stays
    // as drawn.
    Args lit = input;
    rtest::set_seed(1000 + c);
    const std::string out_lit = rtest::capture_output([&] { lit.call(literal::mirvo); });
    // Must be read before the stream is seeded again for the first configuration.
    const double u_lit = next_uniform();
    for (const Config &cfg : kConfigs) {
      guard.set(cfg);
      Args mod = input;
      rtest::set_seed(1000 + c);
      bool ok = false;
      std::string msg;
      const std::string out_mod =
          rtest::capture_output([&] { ok = rtest::r_try([&] { mod.call(mirvo); }, &msg); });
      ASSERT_TRUE(ok) << "case " << c << ": " << msg;
      const std::string where = "case " + std::to_string(c) + " cache " +
                                std::to_string(cfg.cache) + " fast " + std::to_string(cfg.fast) +
                                " skip " + std::to_string(cfg.skip) + " threads " +
                                std::to_string(cfg.threads) + " basis " +
                                std::to_string(cfg.basis) + " cauchy " +
                                std::to_string(cfg.cauchy);
      ASSERT_EQ("", lit.diff(mod)) << where;
      ASSERT_EQ(out_lit, out_mod) << where;
      ASSERT_EQ(u_lit, next_uniform()) << where;
    }
  }
}

// More responses than one block of the threaded likelihood (kTermBlock):
// the blocks' terms are added in response order across block boundaries,
// an observation never split between two blocks.
TEST(Sampler, ThreadedLikelihoodOverSeveralBlocksMatchesLiteral) {
  OptionsGuard guard;
  std::mt19937 gen(17);
  std::normal_distribution<double> z(0, 1);
  // Supplies the parts that do not depend on the problem's size, such as b2, the tuning vectors
  // and the two flags; the rest is replaced below.
  Args r = random_run(gen);
  const int nobs = 400000, nvar = 2;
  r.dims = {nobs, 2, 3, 2, nvar};
  long long N = 0;
  for (int n = 0; n < nobs; n++) {
    // Group sizes cycle through 1 to 5, 15 responses per five observations, so 400000 observations
    // give N = 1200000, above the 1048576 required below.
    r.dims.push_back(1 + n % 5);
    N += r.dims.back();
  }
  ASSERT_GT(N, 1LL << 20);
  r.x.assign(static_cast<size_t>(N) * nvar, 0.0);
  r.y.clear();
  long long row = 0;
  for (int n = 0; n < nobs; n++) {
    const double x0 = z(gen), x1 = z(gen);
    std::vector<double> ys;
    for (int j = 0; j < r.dims[5 + n]; j++) {
      r.x[row + j] = x0;
      r.x[N + row + j] = x1;
      ys.push_back(1 + x0 - 0.5 * x1 + 2 * z(gen));
    }
    std::sort(ys.begin(), ys.end());
    r.y.insert(r.y.end(), ys.begin(), ys.end());
    row += r.dims[5 + n];
  }
  r.pnodes = {0.3, 0.7};
  r.anodes = {0.0, 1.0};
  r.omega = {0.2, -0.1};
  r.hpar = {3, 2, 2, 5, 2, 4, 0.5, 0, 0, 3};
  r.theta = {1, 1, -0.5, 3, 0.5};
  r.proj = {1, 0.5};
  r.acpt.assign(5, 0.0);
  r.acptBase.assign(3, 0.0);
  r.size_storage();
  Args lit = r;
  rtest::set_seed(8);
  rtest::capture_output([&] { lit.call(literal::mirvo); });
  for (const Config &cfg : {Config{true, true, true, 4}, Config{true, false, true, 3}}) {
    guard.set(cfg);
    // Edited inside the loop after guard.set, so each configuration runs with this value whatever
    // guard.set wrote.
    edit_options([&](mirvo_core::Options &o) { o.parallel_min_work = 10000; });
    Args mod = r;
    rtest::set_seed(8);
    bool ok = false;
    std::string msg;
    rtest::capture_output([&] { ok = rtest::r_try([&] { mod.call(mirvo); }, &msg); });
    ASSERT_TRUE(ok) << msg;
    ASSERT_EQ("", lit.diff(mod)) << "threads " << cfg.threads << " fast " << cfg.fast;
  }
  // Equal infinities or NaNs would also pass the comparison, so this makes sure that real
  // likelihood values were compared.
  EXPECT_TRUE(std::isfinite(lit.st_loglik.back()));
}

TEST(Sampler, ZeroSweepsPrintsTwoLinesAndWritesNothing) {
  std::mt19937 gen(5);
  Args r = random_run(gen);
  r.dims[3] = 0;
  r.size_storage();
  r.acpt = {1, 0, 0, 0, 0};
  rtest::set_seed(1);
  const std::string out = rtest::capture_output([&] { r.call(mirvo); });
  // Position 0 means the output starts with this text; the likelihood printed after it is left
  // unchecked.
  EXPECT_EQ(0u, out.find("Parameters: nuL = 3, muL = 6, nuBp = 2, muBp = 5, nuBa = 2, muBa = 4\n"
                         "Initialized at: loglik = "));
  EXPECT_EQ(std::string::npos, out.find("iter ="));
  // With no sweeps the count of 1 passed in comes back as 1 / 1e-10, about 1e10: large but finite,
  // not a division by zero.
  EXPECT_EQ(r.acpt[0], 1 / 1e-10);
}

namespace {

// A valid problem of two observations; each fault case breaks one thing.
Args valid_run() {
  Args r;
  // The group sizes are 2, 1 and 1, so y[0] and y[1] are the only pair whose order matters.
  r.dims = {3, 2, 11, 5, 2, 2, 1, 1};  // N = 4
  r.x = {0.1, 0.2, 0.9, 0.4, 1.0, 1.0, 2.0, 3.0};
  r.y = {0.5, 1.0, 2.0, 1.5};
  r.pnodes = {0.2, 0.8};
  r.anodes = {0.0, 1.0};
  r.hpar = {3, 2, 2, 5, 2, 4, 0, 0, 0, 3};
  r.tune = {0.3, 0.3, 0.3, 0.3, 0.1};
  r.theta = {1, 0.5, 0.5, 1, 0.5};
  r.b2 = {2, 2};
  r.omega = {0.1, -0.1};
  r.proj = {1, 0.5};
  r.acpt.assign(5, 0);
  r.tuneBase = {0.2, 0.2, 0.2};
  r.acptBase.assign(3, 0);
  r.size_storage();
  return r;
}

}  // namespace

// Breaks a fresh valid problem in one way per case and expects an R error whose message contains
// the case's word.
TEST(Sampler, PreconditionsRaiseRErrorsNamingTheArgument) {
  struct Fault {
    const char *word;
    void (*breaks)(Args &);
  } faults[] = {
      {"nobs", [](Args &r) { r.dims[0] = 1; }},
      {"nnode", [](Args &r) { r.dims[1] = 0; }},
      {"ngrid", [](Args &r) { r.dims[2] = 1; }},
      {"nsweep", [](Args &r) { r.dims[3] = -1; }},
      {"nvar", [](Args &r) { r.dims[4] = 0; }},
      {"nrep", [](Args &r) { r.dims[6] = 0; }},
      {"b2", [](Args &r) { r.b2[0] = 0; }},
      {"b2", [](Args &r) { r.b2[1] = -1; }},
      {"rho", [](Args &r) { r.theta[4] = -0.01; }},
      {"rho", [](Args &r) { r.theta[4] = 1.5; }},
      {"'x'", [](Args &r) { r.x[5] = kNaN; }},
      {"'y'", [](Args &r) { r.y[3] = INFINITY; }},
      {"'y'", [](Args &r) { std::swap(r.y[0], r.y[1]); }},
      {"proj", [](Args &r) {  // every covariate row equal: zero projection width
         // With proj = {1, 0.5} every row projects to 0.5 + 0.25 = 0.75, so the largest and
         // smallest projections coincide.
         for (int k = 0; k < 2; k++)
           for (int i = 0; i < 4; i++) r.x[k * 4 + i] = 0.5;
       }},
      {"log posterior", [](Args &r) { r.omega[0] = kNaN; }},
  };
  for (const Fault &f : faults) {
    Args r = valid_run();
    f.breaks(r);
    const std::vector<double> b2 = r.b2, omega = r.omega;
    std::string msg;
    bool ok = true;
    rtest::set_seed(3);
    rtest::capture_output([&] { ok = rtest::r_try([&] { r.call(mirvo); }, &msg); });
    EXPECT_FALSE(ok) << f.word;
    EXPECT_NE(msg.find(f.word), std::string::npos) << "wanted '" << f.word << "' in: " << msg;
    // The filler from size_storage is still in place, so the error came before any draw of the log
    // posterior was stored.
    for (double v : r.st_logpost) EXPECT_EQ(v, -777) << f.word;
    EXPECT_TRUE(r.b2 == b2 || f.word == std::string("b2"));
  }
  // The unbroken problem runs.
  Args r = valid_run();
  bool ok = false;
  rtest::capture_output([&] { ok = rtest::r_try([&] { r.call(mirvo); }); });
  EXPECT_TRUE(ok);
}

TEST(Sampler, InterruptStopsTheRunAndLeavesAUsableSession) {
  std::mt19937 gen(8);
  Args r = random_run(gen);
  r.dims[2] = 1001;     // slow sweeps, and many of them: far longer than
  r.dims[3] = 100000;   // the interval at which interrupts are polled
  // random_run draws at least one node, so cutting the node vectors to one entry never pads them.
  r.dims[1] = 1;
  r.pnodes.resize(1);
  r.anodes.resize(1);
  r.omega.resize(1);
  r.size_storage();
  rtest::set_seed(4);
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  rtest::capture_output([&] {
    // Set just before the protected call, so that R code run earlier cannot consume it.
    R_interrupts_pending = 1;
    ok = rtest::r_try([&] { r.call(mirvo); });
  });
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(ok);
  // A flag still set would interrupt whatever R code runs next.
  EXPECT_EQ(R_interrupts_pending, 0);
  // An unwritten last slot shows that the run stopped early; the elapsed time only informs the
  // message and is not tested.
  EXPECT_EQ(r.st_logpost.back(), -777) << "the run went to the end (" << secs << " s)";
  // The caller's vectors hold a usable state and a new run works.
  EXPECT_GT(r.b2[0], 0);
  // The entry refuses a b2 that is not positive, so both values must be positive for these vectors
  // to be passed in again.
  EXPECT_GT(r.b2[1], 0);
  Args again = valid_run();
  Args lit = again;
  rtest::set_seed(5);
  rtest::capture_output([&] { ok = rtest::r_try([&] { again.call(mirvo); }); });
  rtest::set_seed(5);
  rtest::capture_output([&] { lit.call(literal::mirvo); });
  EXPECT_TRUE(ok);
  // Agreement with the literal sampler shows that the interrupted run left nothing behind that
  // alters a later one.
  EXPECT_EQ("", lit.diff(again));
}
