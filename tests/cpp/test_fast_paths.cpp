// The bit-identical fast paths of the curves: R's Cauchy branch of qt
// inlined (against Rf_qt itself), and copies of duplicate grid-basis
// blocks (against the basis computed entry by entry, and the curve entry
// against the literal one).
#include <gtest/gtest.h>

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base.h"
#include "cauchy.h"
#include "curves.h"
#include "literal.h"
#include "c_interface.h"
#include "model.h"
#include "options_guard.h"
#include "twin_nodes.h"

namespace {

using mirvo_core::edit_options;
using mirvo_core::options;

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// MIRVO_LONG_TESTS=true checks 10^8 arguments instead of 2 10^7.
TEST(CauchyQuantile, InlinedBranchIsRfQtBitForBit) {
  const char *env = std::getenv("MIRVO_LONG_TESTS");
  const long long count = env && std::string(env) == "true" ? 100000000LL : 20000000LL;
  EXPECT_EQ(0, mirvo_core::cauchy_mismatches(count, 12345));
  // The arguments of the edge cases alone, with another random stream.
  EXPECT_EQ(0, mirvo_core::cauchy_mismatches(0, 1));
  EXPECT_EQ(0, mirvo_core::cauchy_mismatches(1000000, 777));
}

TEST(CauchyQuantile, EveryArgumentGivesRfQtsBitsWithTheBranchOnOrOff) {
  OptionsGuard guard;
  const double inf = std::numeric_limits<double>::infinity();
  const double args[] = {0.0,     -0.0, 1.0,   -1e-300, 1.0000000000000002, 2.0,
                         -inf,    inf,  NAN,   0.5,     0.25,               0.75,
                         0x1p-1074, 1e-11, 1 - 1e-11, 0.1, 0.9, std::nextafter(0.5, 0.0)};
  for (bool on : {true, false}) {
    edit_options([&](mirvo_core::Options &o) { o.inline_cauchy = on; });
    for (double p : args) {
      EXPECT_TRUE(same(mirvo_core::cauchy_qt(p), Rf_qt(p, 1.0, 1, 0))) << p << " " << on;
      const double v = Rf_qt(p, 1.0, 1, 0);
      const double clamped = v < -1e10 ? -1e10 : (v > 1e10 ? 1e10 : v);
      EXPECT_TRUE(same(mirvo_core::cauchy_quantile(p), clamped)) << p;
    }
  }
  EXPECT_EQ(mirvo_core::cauchy_quantile(0), -1e10);
  EXPECT_EQ(mirvo_core::cauchy_quantile(1), 1e10);
  EXPECT_EQ(mirvo_core::cauchy_quantile(0.5), 0);
}

TEST(CauchyQuantile, CheckAtLoadKeepsTheBranchWhereItAgrees) {
  OptionsGuard guard;
  edit_options([&](mirvo_core::Options &o) { o.inline_cauchy = true; });
  EXPECT_TRUE(mirvo_core::check_cauchy_at_load());
  EXPECT_TRUE(options().inline_cauchy);
  // Once off, it stays off.
  edit_options([&](mirvo_core::Options &o) { o.inline_cauchy = false; });
  EXPECT_FALSE(mirvo_core::check_cauchy_at_load());
}

namespace {

// The grid basis of one node set and bandwidth pair, optionally from a
// previous basis, with the copies of duplicate blocks on or off.
struct Basis {
  int nnode, ngrid;
  std::vector<double> grid, data;
  std::vector<double *> rows;
  Basis(int nn, int ng) : nnode(nn), ngrid(ng), data(static_cast<size_t>(nn) * 2 * ng, -1.0) {
    grid = mirvo_core::probability_grid(ng, 1.0 / (ng - 1.0));
    for (int j = 0; j < nn; j++) rows.push_back(data.data() + static_cast<size_t>(j) * 2 * ng);
  }
  void fill(const std::vector<double> &p, const std::vector<double> &a, const double *b2,
            bool reuse, const mirvo_core::PreviousBasis *prev = nullptr) {
    mirvo_core::Model m;
    m.nnode = nnode;
    m.ngrid = ngrid;
    m.incr = 1.0 / (ngrid - 1.0);
    m.pgrid = grid.data();
    edit_options([&](mirvo_core::Options &o) { o.reuse_basis = reuse; });
    mirvo_core::fill_grid_basis(m, rows.data(), p.data(), a.data(), b2, prev);
  }
  // Empty when equal bit for bit, else the first difference.
  std::string diff(const Basis &o) const {
    for (size_t i = 0; i < data.size(); i++)
      if (!same(data[i], o.data[i]))
        return "entry " + std::to_string(i) + ": " + std::to_string(data[i]) + " vs " +
               std::to_string(o.data[i]);
    return "";
  }
};

}  // namespace

TEST(GridBasis, CopiedBlocksAreTheBlocksComputedEntryByEntry) {
  OptionsGuard guard;
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> u(0, 1);
  const double inf = std::numeric_limits<double>::infinity();
  // Node sets: the default (nine p on both edges), twins from random p,
  // a = 0.5, p one ulp apart (never copied), a = 0.3 beside a = 0.7 (va
  // differ in their last bits), -0 beside +0, and coincident nodes.
  std::vector<std::pair<std::vector<double>, std::vector<double>>> sets;
  {
    const double ps[] = {0, 0.02, 0.1, 0.25, 0.5, 0.75, 0.9, 0.98, 1};
    std::vector<double> p, a;
    for (int e = 0; e < 2; e++)
      for (double v : ps) {
        p.push_back(v);
        a.push_back(e);
      }
    sets.push_back({p, a});
  }
  for (int n : {1, 2, 5, 8}) {
    std::vector<double> p(n), a(n);
    for (double &v : p) v = u(gen);
    twin_nodes(p, a);
    sets.push_back({p, a});
  }
  sets.push_back({{0.3, std::nextafter(0.3, 1.0), 0.3}, {0.0, 1.0, 1.0}});
  sets.push_back({{0.4, 0.4, 0.4, 0.4}, {0.3, 0.7, 0.5, 0.5}});
  sets.push_back({{-0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}});
  const double b2s[][2] = {{60, 1}, {3.7, 0.01}, {1e3, 25}, {0.5, 0}, {2, inf}, {1e300, 1e300}};
  for (int ngrid : {2, 3, 41, 401}) {
    for (const auto &s : sets) {
      const std::vector<double> &p = s.first, &a = s.second;
      const int nn = static_cast<int>(p.size());
      for (const auto &b2 : b2s) {
        Basis plain(nn, ngrid), reused(nn, ngrid);
        plain.fill(p, a, b2, false);
        reused.fill(p, a, b2, true);
        ASSERT_EQ("", plain.diff(reused)) << "ngrid " << ngrid << " nnode " << nn << " b2 "
                                          << b2[0] << ", " << b2[1];
        // A bandwidth move from this basis: each of b2[0] and b2[1] changed,
        // or neither (bit for bit the same pair).
        const mirvo_core::PreviousBasis prev{b2, nullptr, plain.rows.data()};
        for (int which = -1; which < 2; which++) {
          double moved[2] = {b2[0], b2[1]};
          if (which >= 0) moved[which] = moved[which] * 1.37 + 0.01;
          Basis want(nn, ngrid);
          want.fill(p, a, moved, false);
          for (bool reuse : {false, true}) {
            Basis got(nn, ngrid);
            got.fill(p, a, moved, reuse, &prev);
            ASSERT_EQ("", want.diff(got)) << "move of b2[" << which << "], reuse " << reuse;
          }
        }
      }
    }
  }
}

TEST(GridBasis, CurveEntryMatchesLiteralOnNodeSetsWithRepeatedBlocks) {
  OptionsGuard guard;
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> u(0, 1), logb(-3, 5), xs(-4, 4);
  for (int ngrid : {2, 11, 401, 1001}) {
    for (int nnode : {1, 3, 9, 18}) {
      std::vector<double> p(nnode), a(nnode), b2, xi;
      for (double &v : p) v = u(gen);
      twin_nodes(p, a);
      const int ndraw = 5;
      for (int d = 0; d < ndraw; d++) {
        b2.push_back(std::exp(logb(gen)));
        b2.push_back(d == 3 ? b2[2 * d - 2] : std::exp(logb(gen)));
        for (int j = 0; j < nnode; j++) xi.push_back(xs(gen));
      }
      std::vector<double> want(2 * static_cast<size_t>(ngrid) * ndraw), got(want.size());
      int dims[3] = {nnode, ngrid, ndraw};
      literal::fit(dims, p.data(), a.data(), b2.data(), xi.data(), want.data());
      for (bool reuse : {true, false}) {
        edit_options([&](mirvo_core::Options &o) { o.reuse_basis = reuse; });
        std::fill(got.begin(), got.end(), -1.0);
        fit(dims, p.data(), a.data(), b2.data(), xi.data(), got.data());
        for (size_t i = 0; i < got.size(); i++)
          ASSERT_TRUE(same(got[i], want[i]))
              << "ngrid " << ngrid << " nnode " << nnode << " reuse " << reuse << " at " << i;
      }
    }
  }
}

// ---- the outer cells' search with a memo of the points it shares ----

namespace {

using mirvo_core::Base;
using mirvo_core::BaseKind;

double plain_log_add(double a, double b) {
  const double inf = std::numeric_limits<double>::infinity();
  if (a == -inf) return b;
  if (b == -inf) return a;
  if (a == b) return a + std::log(2.0);
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// The search of the outer cell one step at a time, every value computed
// where it is used (the form the memo must reproduce bit for bit).
double plain_tail(const Base &b, double r, double w0, double w1, double k0, double k1,
                  double log_incr, double *log_tau) {
  using mirvo_core::log_elasticity;
  using mirvo_core::lower_quantile;
  const double inf = std::numeric_limits<double>::infinity();
  double w[2], logk[2];
  int n = 0;
  const double ws[2] = {w0, w1}, ks[2] = {k0, k1};
  *log_tau = log_incr;
  for (int j = 0; j < 2; j++) {
    if (!(ws[j] > 0)) continue;
    if (!(ks[j] > 0)) return -inf;
    w[n] = ws[j];
    logk[n] = std::log(ks[j]);
    n++;
  }
  if (std::isnan(r)) {
    *log_tau = r;
    return r;
  }
  if (n == 0) {
    if (!(r >= 0)) *log_tau = -inf;
    return -inf;
  }
  const double wsum = n == 2 ? w[0] + w[1] : w[0];
  const double lkmin = n == 2 ? std::min(logk[0], logk[1]) : logk[0];
  const double lkmax = n == 2 ? std::max(logk[0], logk[1]) : logk[0];
  auto h = [&](double tt) {
    double v = w[0] * lower_quantile(b, tt + logk[0]) - r;
    if (n == 2) v += w[1] * lower_quantile(b, tt + logk[1]);
    return v;
  };
  double t, lo, hi;
  if (!mirvo_core::base_info(b).log_cdf) {
    hi = log_incr;
    if (!(h(hi) >= -1e-9 * (1 + std::fabs(r)))) return -inf;
    lo = hi - 1;
    for (double step = 1; !(h(lo) < 0); step += step) {
      hi = lo;
      lo = hi - step;
      if (lo < -1e4) {
        if (!(h(-std::numeric_limits<double>::max()) < 0)) {
          *log_tau = -inf;
          return -inf;
        }
        break;
      }
    }
    t = 0.5 * (lo + hi);
  } else {
    const double lF = mirvo_core::log_cdf(b, r / wsum);
    if (lkmin == lkmax) {
      *log_tau = std::min(lF - lkmin, log_incr);
      return lF - lkmin - (std::log(wsum) + log_elasticity(b, lF));
    }
    lo = lF - lkmax;
    hi = std::min(lF - lkmin, log_incr);
    t = 0.5 * (lo + hi);
  }
  for (int it = 0; it < 200; it++) {
    const double hv = h(t);
    if (hv == 0) break;
    if (hv < 0)
      lo = t;
    else
      hi = t;
    double dh = w[0] * std::exp(log_elasticity(b, t + logk[0]));
    if (n == 2) dh += w[1] * std::exp(log_elasticity(b, t + logk[1]));
    double next = t - hv / dh;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    const bool done = std::fabs(next - t) <= 1e-13 * (1 + std::fabs(t));
    t = next;
    if (done || !(hi > lo)) break;
  }
  double logd = std::log(w[0]) + log_elasticity(b, t + logk[0]);
  if (n == 2) logd = plain_log_add(logd, std::log(w[1]) + log_elasticity(b, t + logk[1]));
  *log_tau = std::min(t, log_incr);
  return t - logd;
}

}  // namespace

// Passes of many responses through one memo, the slopes and tail weights
// changing between passes (and sometimes not), against the plain search:
// the density and the level are the same bits, with and without the memo.
TEST(TailMemo, SearchWithTheMemoIsThePlainSearchBitForBit) {
  std::mt19937_64 rng(2027);
  std::uniform_real_distribution<double> U(0, 1);
  struct Case {
    BaseKind kind;
    double lam0, lam1;  // tail weights drawn around these (lambda base)
  };
  const Case cases[] = {{BaseKind::lambda, -0.3, 0.1}, {BaseKind::lambda, 0.5, -1},
                        {BaseKind::lambda, 0, 0},     {BaseKind::lambda, -2.5, 0.65},
                        {BaseKind::logistic, 0, 0},   {BaseKind::normal, 0, 0},
                        {BaseKind::student, 0, 0},    {BaseKind::cauchy, 0, 0}};
  mirvo_core::TailMemo memo;
  long compared = 0;
  double k0 = 1, k1 = 1, l0 = 0, l1 = 0;
  for (const Case &c : cases) {
    Base b;
    b.kind = c.kind;
    b.dof = 3;
    for (int pass = 0; pass < 40; pass++) {
      const bool keep = pass % 4 == 3;  // the previous pass's slopes and weights again
      if (!keep) {
        k0 = std::exp(2 * U(rng) - 1);
        k1 = pass % 5 == 0 ? k0 : std::exp(2 * U(rng) - 1);
        l0 = c.lam0 + 0.1 * (U(rng) - 0.5);
        l1 = c.lam1 + 0.1 * (U(rng) - 0.5);
      }
      b.lam[0] = l0;
      b.lam[1] = l1;
      const double log_incr = std::log(pass % 2 ? 0.01 : 0.0025);
      for (bool upper : {false, true}) {
        const Base bb = upper ? mirvo_core::mirrored(b) : b;
        for (int i = 0; i < 60; i++) {
          // residuals from just above the cell to far below it
          const double top = std::exp(log_incr);
          double w0 = 0.2 + 2 * U(rng), w1 = 0.2 + 2 * U(rng);
          if (i % 17 == 0) w0 = 0;
          if (i % 23 == 0) w1 = 0;
          const double q_top = w0 * mirvo_core::base_quantile(bb, top * k0) +
                               w1 * mirvo_core::base_quantile(bb, top * k1);
          double r = q_top - std::exp(8 * U(rng) - 5) + (i % 13 == 0 ? 0.5 : 0);
          if (i == 7) r = NAN;
          double lt_plain, lt_memo;
          const double d_plain = plain_tail(bb, r, w0, w1, k0, k1, log_incr, &lt_plain);
          const double d_memo = mirvo_core::tail_log_density(bb, r, w0, w1, k0, k1, log_incr,
                                                             &memo, upper, &lt_memo);
          const double lv = mirvo_core::tail_log_level(bb, r, w0, w1, k0, k1, log_incr, &memo,
                                                       upper);
          const double d_none = mirvo_core::tail_log_density(bb, r, w0, w1, k0, k1, log_incr);
          ASSERT_TRUE(same(d_plain, d_memo)) << static_cast<int>(c.kind) << " r " << r;
          ASSERT_TRUE(same(d_plain, d_none)) << static_cast<int>(c.kind) << " r " << r;
          ASSERT_TRUE(same(lt_plain, lt_memo)) << static_cast<int>(c.kind) << " r " << r;
          ASSERT_TRUE(same(lt_plain, lv)) << static_cast<int>(c.kind) << " r " << r;
          compared++;
        }
      }
    }
  }
  EXPECT_EQ(compared, 8 * 40 * 2 * 60);
}
