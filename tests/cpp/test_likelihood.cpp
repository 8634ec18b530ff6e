// lpost against the literal version: every output buffer, loglik, logpost,
// the status and the trace, bit for bit, for random states, all flag
// combinations, fast paths on and off, one thread and several.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "literal.h"
#include "c_interface.h"
#include "options_guard.h"
#include "r_harness.h"
#include "twin_nodes.h"
#include "utility.h"

namespace {

using mirvo_core::edit_options;
using mirvo_core::options;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares bits, so -0.0 and 0.0 differ although == calls them equal, while two NaNs match
// whatever their payloads.
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Model state for lpost: sizes and hyperparameters, the grid and the
// module-level scratch of the curve construction.
class ModelState {
 public:
  // Fills the module-level sizes and scratch that both versions of lpost and Buffers read, so one
  // state may be alive at a time and it must exist before the Buffers. dims_ holds five sizes and
  // then one response count per observation; hpar_ holds seven values, the nvar slope centres and
  // a last scale. Both are members so that the pointers passed on stay valid as long as the state.
  ModelState(int n_obs, int n_node, int n_grid, int n_var, const std::vector<int> &reps)
      : dims_(5 + n_obs), hpar_(8 + n_var) {
    dims_[0] = n_obs;
    dims_[1] = n_node;
    dims_[2] = n_grid;
    dims_[3] = 0;
    dims_[4] = n_var;
    for (int n = 0; n < n_obs; n++) dims_[5 + n] = reps[n];
    const double h[] = {3, 2, 2, 5, 2, 4, 0.5};
    for (int i = 0; i < 7; i++) hpar_[i] = h[i];
    for (int k = 0; k < n_var; k++) hpar_[7 + k] = 0.1 * k;
    hpar_[7 + n_var] = 2.5;
    literal::initialize_tovak(dims_.data(), hpar_.data());
    pgrid = static_cast<double *>(setmem(1, ngrid));
    // The levels are summed, not computed as g * incr, and a comparison of bits depends on that:
    // with a step of 0.1, ten additions give 0.9999999999999999 and not 1.
    for (int g = 1; g < ngrid; g++) pgrid[g] = pgrid[g - 1] + incr;
    eta = static_cast<double **>(setmem(2, 2, ngrid));
    eta_cond = static_cast<double *>(setmem(1, 2));
    qd = static_cast<double **>(setmem(2, 2, ngrid));
  }
  ~ModelState() {
    freemem(2, qd, 2);
    std::free(eta_cond);
    freemem(2, eta, 2);
    std::free(pgrid);
    // Cleared so that no module-level pointer outlives its memory between two states.
    qd = eta = nullptr;
    eta_cond = pgrid = nullptr;
  }

 private:
  std::vector<int> dims_;
  std::vector<double> hpar_;
};

// One set of the buffers lpost reads and writes.
struct Buffers {
  // The matrices are sized, and their rows freed, by the module-level nnode and ngrid. Declare
  // Buffers after the ModelState, so that they are destroyed first, while those sizes still hold.
  double **cmat_node, **cmat_grid, **q;
  std::vector<double> px, p0x, xi, rxi;
  double logdetR = 0, loglik = 0, logpost = 0;
  Buffers()
      : cmat_node(static_cast<double **>(setmem(2, nnode, nnode))),
        cmat_grid(static_cast<double **>(setmem(2, nnode, 2 * ngrid))),
        q(static_cast<double **>(setmem(2, 2, ngrid))),
        px(nobs + 2), p0x(nobs), xi(nnode + 1), rxi(nnode + 1) {}
  ~Buffers() {
    freemem(2, cmat_node, nnode);
    freemem(2, cmat_grid, nnode);
    freemem(2, q, 2);
  }
  Buffers(const Buffers &) = delete;
  Buffers &operator=(const Buffers &) = delete;
  // Copies contents into the rows already allocated, so both sides must have been made under the
  // same ModelState.
  void copy_from(const Buffers &o) {
    for (int k = 0; k < nnode; k++) {
      std::memcpy(cmat_node[k], o.cmat_node[k], sizeof(double) * nnode);
      std::memcpy(cmat_grid[k], o.cmat_grid[k], sizeof(double) * 2 * ngrid);
    }
    for (int r = 0; r < 2; r++) std::memcpy(q[r], o.q[r], sizeof(double) * ngrid);
    px = o.px;
    p0x = o.p0x;
    xi = o.xi;
    rxi = o.rxi;
    logdetR = o.logdetR;
    loglik = o.loglik;
    logpost = o.logpost;
  }
  // Empty when equal, else the first difference.
  std::string diff(const Buffers &o) const {
    std::ostringstream s;
    auto vec = [&](const char *name, const double *a, const double *b, int n) {
      // A non-empty stream stops this loop and those of the later calls, so the text names one
      // mismatch. The scalars go first and hide any difference in the buffers behind them.
      for (int i = 0; i < n && s.tellp() == 0; i++)
        if (!same(a[i], b[i])) s << name << "[" << i << "]: " << a[i] << " vs " << b[i];
    };
    vec("loglik", &loglik, &o.loglik, 1);
    vec("logpost", &logpost, &o.logpost, 1);
    vec("logdetR", &logdetR, &o.logdetR, 1);
    vec("px", px.data(), o.px.data(), nobs + 2);
    vec("p0x", p0x.data(), o.p0x.data(), nobs);
    vec("xi", xi.data(), o.xi.data(), nnode);
    vec("rxi", rxi.data(), o.rxi.data(), nnode);
    for (int r = 0; r < 2; r++) vec("q", q[r], o.q[r], ngrid);
    for (int k = 0; k < nnode; k++) {
      vec("cmat_node", cmat_node[k], o.cmat_node[k], nnode);
      vec("cmat_grid", cmat_grid[k], o.cmat_grid[k], 2 * ngrid);
    }
    return s.str();
  }
};

// Parameters of one state.
struct Params {
  double mu0, sigma0, sigma1;
  std::vector<double> bet0, b2, omega, proj;
};

// Data of one random problem.
struct Problem {
  int nobs, nvar, nnode, ngrid;
  std::vector<int> nrep;
  std::vector<double> x, y, pnodes, anodes;
  std::vector<double *> rows;
  // x stores one covariate after another, so covariate k of observation n is x[k * nobs + n]. The
  // row pointers are rebuilt on each call and so remain right after a Problem has been copied.
  double **xMat() {
    rows.resize(nvar);
    for (int k = 0; k < nvar; k++) rows[k] = x.data() + static_cast<size_t>(k) * nobs;
    return rows.data();
  }
};

// A template on the function, so that the literal and the tested lpost receive exactly the same
// argument list.
template <class F>
int call(F lp, Problem &pb, Params &p, Buffers &b, int doMat, int doFun, int doProj, int doBet0,
         int toPrint) {
  return lp(pb.xMat(), pb.y.data(), pb.pnodes.data(), pb.anodes.data(), p.mu0, p.bet0.data(),
            p.sigma0, p.sigma1, p.b2.data(), p.omega.data(), p.proj.data(), b.px.data(),
            b.cmat_node, b.cmat_grid, &b.logdetR, b.xi.data(), b.rxi.data(), b.q, b.p0x.data(),
            &b.loglik, &b.logpost, doMat, doFun, doProj, doBet0, toPrint);
}

Params random_params(std::mt19937 &gen, const Problem &pb) {
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 1);
  Params p;
  p.mu0 = z(gen);
  p.sigma0 = std::exp(z(gen));
  p.sigma1 = std::exp(z(gen));
  // One draw picks the degenerate scales: 8% sigma0 = 0, 8% sigma1 = 0, 4% both zero, 4% a
  // negative sigma1, and the other 76% leave both positive.
  const double w = u(gen);
  if (w < 0.08) p.sigma0 = 0;
  else if (w < 0.16) p.sigma1 = 0;
  else if (w < 0.2) p.sigma0 = p.sigma1 = 0;
  else if (w < 0.24) p.sigma1 = -p.sigma1;
  for (int k = 0; k < pb.nvar; k++) {
    p.bet0.push_back(z(gen));
    p.proj.push_back(z(gen));
  }
  p.b2 = {std::exp(3 * z(gen)), std::exp(3 * z(gen))};
  // About one node value in ten gets a spread of 30 instead of 2, which pushes the curves towards
  // extreme shapes.
  for (int j = 0; j < pb.nnode; j++) p.omega.push_back((u(gen) < 0.1 ? 30 : 2) * z(gen));
  return p;
}

Problem random_problem(std::mt19937 &gen) {
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 1);
  const int grids[] = {2, 3, 4, 7, 11, 41, 101};
  Problem pb;
  pb.ngrid = (gen() % 40 == 0) ? 1001 : grids[gen() % 7];
  pb.nobs = 1 + gen() % 25;
  pb.nvar = 1 + gen() % 3;
  // From 0 to 8 nodes; zero is a valid case and leaves the node arrays empty.
  pb.nnode = gen() % 9;
  const int maxrep = 1 + gen() % 5;
  // Empty observations come from the 10% branch and from the remainder too: with maxrep = 1 about
  // 0.1 + 0.9 / 2 = 55% have no response.
  for (int n = 0; n < pb.nobs; n++) pb.nrep.push_back(u(gen) < 0.1 ? 0 : gen() % (maxrep + 1));
  for (int i = 0; i < pb.nvar * pb.nobs; i++) pb.x.push_back(u(gen) < 0.1 ? 0.5 : z(gen));
  for (int j = 0; j < pb.nnode; j++) {
    pb.pnodes.push_back(u(gen));
    pb.anodes.push_back(u(gen) < 0.2 ? std::round(u(gen)) : u(gen));
  }
  if (pb.nnode > 2 && u(gen) < 0.2) {  // coincident nodes
    pb.pnodes[1] = pb.pnodes[0];
    pb.anodes[1] = pb.anodes[0];
  }
  const double spread = std::exp(2 * z(gen));
  for (int n = 0; n < pb.nobs; n++) {
    std::vector<double> ys;
    for (int j = 0; j < pb.nrep[n]; j++) {
      const double w = u(gen);
      double v = spread * z(gen) / std::max(0.05, u(gen));  // heavy tails
      if (w < 0.05) v = 3e10;                              // above the grid
      else if (w < 0.1) v = -3e10;                         // below the grid
      else if (w < 0.2 && !ys.empty()) v = ys.back();      // tie
      ys.push_back(v);
    }
    // The responses of one observation are stored together in ascending order. NaN has no place in
    // the ordering std::sort needs, so it is put in afterwards, in the last position.
    std::sort(ys.begin(), ys.end());
    if (!ys.empty() && u(gen) < 0.02) ys.back() = kNaN;
    pb.y.insert(pb.y.end(), ys.begin(), ys.end());
  }
  return pb;
}

// Each flag combination of each random case runs under all of these. Entries with four values
// leave the remaining fields at Config's defaults.
const Config kConfigs[] = {{true, true, true, 1},
                           {false, false, true, 1},
                           {true, false, true, 1},
                           {true, true, true, 4},
                           {false, false, true, 4},
                           {true, true, true, 1, false, false},
                           {false, false, true, 1, true, false},
                           {true, true, true, 4, false, true}};
const int kNConfigs = sizeof kConfigs / sizeof kConfigs[0];

}  // namespace

TEST(Lpost, MatchesLiteralOnRandomStatesAndAllFlags) {
  OptionsGuard guard;
  std::mt19937 gen(20240611);
  std::uniform_real_distribution<double> u(0, 1);
  int failures_seen = 0, nan_seen = 0, ninf_seen = 0;
  // The last 200 cases have node sets whose grid-basis blocks repeat.
  for (int c = 0; c < 1200; c++) {
    Problem pb = random_problem(gen);
    if (c >= 1000) twin_nodes(pb.pnodes, pb.anodes);
    ModelState state(pb.nobs, pb.nnode, pb.ngrid, pb.nvar, pb.nrep);
    Params base = random_params(gen, pb);
    Buffers start, lit, mod;
    // The literal version with all four recompute flags on gives a consistent stored state, which
    // the partial updates below start from.
    ASSERT_EQ(0, call(literal::lpost, pb, base, start, 1, 1, 1, 1, 0));
    {
      Buffers check;
      guard.set(kConfigs[c % kNConfigs]);
      ASSERT_EQ(0, call(lpost, pb, base, check, 1, 1, 1, 1, 0));
      ASSERT_EQ("", start.diff(check)) << "case " << c << " (all flags, start)";
    }
    // Stored buffers the test state reads where it does not recompute:
    // sometimes weights at or beyond the ends (px at +-0.5, outside), or
    // curves that are not monotone.
    const double w = u(gen);
    if (w < 0.15) {
      // The first curve's weight is 0.5 - px, so these values make it exactly 0 or 1 and one of
      // the two curves drops out.
      for (int n = 0; n < pb.nobs; n++) start.px[n] = (gen() % 2) ? 0.5 : -0.5;
    } else if (w < 0.25) {
      // px between -1.5 and 1.5 gives weights between -1 and 2, outside the proper range.
      for (int n = 0; n < pb.nobs; n++) start.px[n] = 3 * (u(gen) - 0.5);
    } else if (w < 0.3) {
      for (int r = 0; r < 2; r++)
        for (int g = 0; g < pb.ngrid; g++) start.q[r][g] = u(gen);
    }
    Params p = random_params(gen, pb);
    if (pb.nnode >= 2 && u(gen) < 0.1) p.b2 = {-2 - u(gen), -u(gen)};  // cannot be factored
    // Zero location, slopes and stored p0x make the residual equal to the response itself. Each y
    // is then built from the stored px and q, so it hits a grid quantile when the flags leave
    // those two as they are.
    if (u(gen) < 0.15) {
      // Responses that land exactly on grid quantiles of the stored state.
      p.mu0 = 0;
      for (double &b : p.bet0) b = 0;
      for (int k = 0; k < pb.nvar; k++) base.bet0[k] = 0;
      std::fill(start.p0x.begin(), start.p0x.end(), 0.0);
      size_t s = 0;
      for (int n = 0; n < pb.nobs; n++) {
        // For px = 0.2 the weights are 0.3 on the first curve and 0.7 on the second.
        const double alph = 0.5 - start.px[n];
        std::vector<double> ys;
        for (int j = 0; j < pb.nrep[n]; j++) {
          const int g = gen() % pb.ngrid;
          ys.push_back(p.sigma0 * alph * literal::bigQ(start.q[0][g]) +
                       p.sigma1 * (1 - alph) * literal::bigQ(start.q[1][g]));
        }
        // Sorted again within the observation before s writes them over the old responses; the
        // counts are unchanged, so y keeps its length.
        std::sort(ys.begin(), ys.end());
        for (double v : ys) pb.y[s++] = v;
      }
    }
    for (int flags = 0; flags < 32; flags++) {
      // One bit per flag: flags = 5 recomputes the matrices and the projection without the curves,
      // and values from 16 up repeat the first sixteen with the trace printed.
      const int doMat = flags & 1, doFun = (flags >> 1) & 1, doProj = (flags >> 2) & 1,
                doBet0 = (flags >> 3) & 1, toPrint = (flags >> 4) & 1;
      // lpost updates its buffers in place, so both sides go back to the same start for each run;
      // otherwise a run would inherit the results of the one before.
      lit.copy_from(start);
      int st_lit = 0;
      const std::string out_lit = rtest::capture_output(
          [&] { st_lit = call(literal::lpost, pb, p, lit, doMat, doFun, doProj, doBet0, toPrint); });
      failures_seen += st_lit != 0;
      nan_seen += std::isnan(lit.loglik);
      ninf_seen += lit.loglik == -INFINITY;
      for (const Config &cfg : kConfigs) {
        guard.set(cfg);
        mod.copy_from(start);
        int st_mod = 0;
        const std::string out_mod = rtest::capture_output(
            [&] { st_mod = call(lpost, pb, p, mod, doMat, doFun, doProj, doBet0, toPrint); });
        // Just failure or success has to agree, not the status code. The buffers are compared
        // after a failure as well, so what a failed call leaves behind is part of the check.
        ASSERT_EQ(st_lit != 0, st_mod != 0) << "case " << c << " flags " << flags;
        ASSERT_EQ("", lit.diff(mod)) << "case " << c << " flags " << flags << " cache "
                                     << cfg.cache << " fast " << cfg.fast << " threads "
                                     << cfg.threads << " basis " << cfg.basis << " cauchy "
                                     << cfg.cauchy;
        ASSERT_EQ(out_lit, out_mod) << "case " << c << " flags " << flags;
      }
    }
  }
  // The random cases reach the failed factorisation, NaN and -Inf scores.
  EXPECT_GT(failures_seen, 0);
  EXPECT_GT(nan_seen, 0);
  EXPECT_GT(ninf_seen, 0);
}

TEST(Lpost, TwoPointGridTrace) {
  Problem pb{1, 1, 0, 2, {2}, {0.0}, {0.3, 0.3}, {}, {}, {}};
  ModelState state(1, 0, 2, 1, pb.nrep);
  Params p{0, 1, 1, {0}, {1, 1}, {}, {1}};
  for (auto lp : {literal::lpost, lpost}) {
    Buffers b;
    // The projection and covariate flags are off in this call, so px and p0x are read as stored.
    // px = 0 gives both curves the weight one half.
    b.px[0] = 0;
    b.p0x[0] = 0;
    const std::string out = rtest::capture_output([&] { call(lp, pb, p, b, 1, 1, 0, 0, 1); });
    EXPECT_EQ(out,
              "x = 0, r = 0.3, g = 1, q_brack = [-1e+10, 1e+10]\n"
              "x = 0, r = 0.3, g = 1, q_brack = [-1e+10, 1e+10]\n"
              "skip = 2\n");
    EXPECT_EQ(b.q[0][0], 0.0);
    EXPECT_EQ(b.q[1][1], 1.0);
    // With two levels the grid step is 1, whose log is 0, and the one bracket runs from -1e10 to
    // 1e10. Each response therefore adds -log(2e10), about -23.72.
    const double term = 0 - std::log(2e10);
    EXPECT_EQ(b.loglik, term + term);
  }
}

TEST(Lpost, OneResponseTraceAndEmptyObservations) {
  // Observation 0 has no responses: it prints nothing and adds nothing.
  Problem pb{2, 1, 0, 2, {0, 1}, {0.0, 0.0}, {0.3}, {}, {}, {}};
  ModelState state(2, 0, 2, 1, pb.nrep);
  Params p{0, 1, 1, {0}, {1, 1}, {}, {1}};
  for (auto lp : {literal::lpost, lpost}) {
    Buffers b;
    const std::string out = rtest::capture_output([&] { call(lp, pb, p, b, 1, 1, 0, 0, 1); });
    // The trace holds one response line and skip = 1, against two lines and skip = 2 in the test
    // above.
    EXPECT_EQ(out, "x = 0, r = 0.3, g = 1, q_brack = [-1e+10, 1e+10]\nskip = 1\n");
    EXPECT_EQ(b.loglik, 0 - std::log(2e10));
  }
}

TEST(Lpost, ResponsesOutsideTheGridScoreMinusInfinityAndNaNStaysNaN) {
  struct Row {
    double y;
    bool nan;
  } rows[] = {{-2e10, false}, {-1e10, false}, {1.5e10, false}, {kNaN, true}};
  // Both curves have weight one half and unit scale, so the grid ends at -1e10 and 1e10. The
  // second row lies exactly on the lower end and still scores -Inf.
  for (const Row &row : rows) {
    Problem pb{1, 1, 0, 11, {1}, {0.0}, {row.y}, {}, {}, {}};
    ModelState state(1, 0, 11, 1, pb.nrep);
    Params p{0, 1, 1, {0}, {1, 1}, {}, {1}};
    for (auto lp : {literal::lpost, lpost}) {
      Buffers b;
      call(lp, pb, p, b, 1, 1, 0, 0, 0);
      if (row.nan) {
        EXPECT_TRUE(std::isnan(b.loglik));
        EXPECT_TRUE(std::isnan(b.logpost));
      } else {
        EXPECT_EQ(b.loglik, -INFINITY) << row.y;
        EXPECT_EQ(b.logpost, -INFINITY) << row.y;
      }
    }
  }
}

TEST(Lpost, UnfactorableCorrelationReportsAndKeepsTheProjection) {
  // Two nodes with negative bandwidths in the state below make the factorisation fail, while all
  // four recompute flags are on.
  Problem pb{3, 1, 2, 5, {1, 1, 1}, {1, 3, 5}, {0.1, 0.2, 0.3}, {0.2, 0.7}, {0.1, 0.4}, {}};
  ModelState state(3, 2, 5, 1, pb.nrep);
  Params p{0, 1, 1, {0}, {-4, -1}, {0.3, -0.2}, {2}};
  for (auto lp : {literal::lpost, lpost}) {
    Buffers b;
    EXPECT_NE(0, call(lp, pb, p, b, 1, 1, 1, 1, 0));
    EXPECT_EQ(b.loglik, -INFINITY);
    EXPECT_EQ(b.logpost, -INFINITY);
    // The slope 2 turns the covariates 1, 3, 5 into 2, 6, 10. Their centre is 6 and their range 8,
    // so the scaled values are (2 - 6) / 8 = -0.5, 0 and 0.5, followed by the centre and the range
    // in the two extra slots.
    const double want[] = {-0.5, 0, 0.5, 6, 8};
    for (int i = 0; i < 5; i++) EXPECT_EQ(b.px[i], want[i]);
  }
}
