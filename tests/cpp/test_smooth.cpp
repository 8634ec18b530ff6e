// The smooth likelihood: the interpolant of one cell (monotone, its end
// values and slopes, its inverse), the quantile function of an observation
// (increasing and continuously differentiable across every knot, tails
// included), and the likelihood's terms (a proper density, 1 / Q', and the
// distribution function for censored responses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "curves.h"
#include "likelihood.h"
#include "model.h"
#include "smooth.h"

namespace {

using namespace mirvo_core;

// dof is 3 for every kind, so a caller picks just the kind and the two lam values, which default
// to 0.
Base smooth_base(BaseKind k, double l0 = 0, double l1 = 0) {
  Base b;
  b.kind = k;
  b.dof = 3;
  b.lam[0] = l0;
  b.lam[1] = l1;
  b.smooth = true;
  return b;
}

struct Named {
  std::string name;
  Base base;
};

// The list is a function-local static, built on the first call, so the reference and the entries
// the test loops hold stay valid for the whole run.
const std::vector<Named> &bases() {
  static const std::vector<Named> list = {
      {"logistic", smooth_base(BaseKind::logistic)},
      {"normal", smooth_base(BaseKind::normal)},
      {"cauchy", smooth_base(BaseKind::cauchy)},
      {"t(3)", smooth_base(BaseKind::student)},
      {"laplace", smooth_base(BaseKind::laplace)},
      {"lambda(-0.6, 0.3)", smooth_base(BaseKind::lambda, -0.6, 0.3)},
      {"lambda(0.5, -1.5)", smooth_base(BaseKind::lambda, 0.5, -1.5)},
  };
  return list;
}

// A model of nobs observations on a grid of ngrid points.
Model small_model(const Base &base, int ngrid, int nobs, const std::vector<double> &grid) {
  Model m;
  m.nobs = nobs;
  m.nnode = 4;
  m.ngrid = ngrid;
  m.nvar = 1;
  // Spacing of ngrid levels from 0 to 1: 11 points give 0.1, and lincr is then log(0.1), about
  // -2.303. ngrid must be at least 2, since 1 would divide by zero.
  m.incr = 1.0 / (ngrid - 1.0);
  m.lincr = std::log(m.incr);
  // The model borrows the grid's storage, so the vector must outlive the model and must not be
  // resized meanwhile. Observation and State declare their grid before their model so that it is
  // constructed first.
  m.pgrid = grid.data();
  m.base = base;
  return m;
}

// Random curves of four nodes into c.
void random_curves(const Model &m, double **c, unsigned seed) {
  const double pn[4] = {0.1, 0.6, 0.3, 0.9}, an[4] = {0, 0, 1, 1}, b2[2] = {8, 1};
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  double xi[4];
  for (double &v : xi) v = 0.8 * z(gen);
  Mat basis(4, 2 * m.ngrid, "basis");
  CurveScratch scratch(m.ngrid);
  // The order is fixed: build_curves reads the basis filled here, and normalise_curves then works
  // in place on the curves written to c.
  fill_grid_basis(m, basis.get(), pn, an, b2);
  build_curves(m, scratch.work(), basis.get(), xi, c);
  normalise_curves(m, c);
}

// One observation with random curves: the model, the curves and their cache.
class Observation {
 public:
  // The body fills the curves first, because cache_quantiles reads them to fill bq_.
  Observation(const Base &base, int ngrid, double px, unsigned seed)
      : grid_(probability_grid(ngrid, 1.0 / (ngrid - 1.0))),
        m_(small_model(base, ngrid, 1, grid_)), c_(2, ngrid, "curves"),
        bq_(quantile_cache_size(ngrid)), base_(base) {
    random_curves(m_, c_.get(), seed);
    mono_ = cache_quantiles(m_, base_, c_.get(), bq_.data());
    px_[0] = px;
    // px in [-0.5, 0.5] blends the two curves. At -0.5 the weights are 1.3 and 0, so one curve
    // drops out; at 0.1 they are 0.52 and 0.36. Outside that range one weight would be negative.
    w0_ = sigma0_ * (0.5 - px);
    w1_ = sigma1_ * (0.5 + px);
  }

  SmoothObs obs() const { return {m_, base_, bq_.data(), c_.get(), w0_, w1_}; }
  double quantile(double tau) const { return smooth_quantile(obs(), tau); }
  const Model &model() const { return m_; }

  // The likelihood's terms of residuals r (sorted unless censored), mu0 0.
  std::vector<double> terms(const std::vector<double> &r, const int *cens = nullptr,
                            const double *upper = nullptr) const {
    // The offsets give the whole of r to observation 0.
    const int start[2] = {0, static_cast<int>(r.size())};
    const double p0x[1] = {0};
    // With mu0 and p0x zero, r is on the scale of quantile(), so r = quantile(tau) is the response
    // at level tau. The trailing weight pointer, which State passes explicitly, is left to its
    // default.
    const LikInput in{m_,      base_,   r.data(), start,     1,    0.0,   sigma0_,
                      sigma1_, px_,     p0x,      c_.get(),  bq_.data(), mono_, nullptr,
                      cens,    upper};
    std::vector<double> t(r.size());
    likelihood_terms(in, t.data());
    return t;
  }

 private:
  std::vector<double> grid_;
  Model m_;
  Mat c_;
  std::vector<double> bq_;
  Base base_;
  bool mono_ = false;
  double sigma0_ = 1.3, sigma1_ = 0.6;
  double px_[3] = {0, 0, 1};
  double w0_ = 0, w1_ = 0;
};

}  // namespace

// Tries 49 pairs of end slopes on one cell, so the ends are flatter or steeper than the secant
// together and in opposition.
TEST(SmoothCell, MonotoneWithItsEndValuesAndSlopesAndExactInverse) {
  // end slopes from far below to far above the secant slope (2 here)
  const double slopes[] = {1e-4, 0.05, 0.7, 2, 5.5, 80, 3e4};
  for (double d0 : slopes) {
    for (double d1 : slopes) {
      const SmoothCell c{-1.5, 0.5, d0, d1, 1.0};
      // The left end must be hit exactly, the right one to within a few last-place units. The
      // slope tolerances are relative, so 1e-4 and 3e4 are held to the same number of digits.
      EXPECT_EQ(c.y0, cell_quantile(c, 0.0));
      EXPECT_DOUBLE_EQ(c.y1, cell_quantile(c, 1.0));
      EXPECT_NEAR(d0, cell_slope(c, 0.0), 1e-12 * d0);
      EXPECT_NEAR(d1, cell_slope(c, 1.0), 1e-12 * d1);
      double prev = cell_quantile(c, 0.0);
      for (int i = 1; i <= 2000; i++) {
        const double xi = i / 2000.0;
        const double q = cell_quantile(c, xi);
        // Equal neighbours are accepted because rounding can flatten a small step; the slope
        // itself must still be strictly positive.
        EXPECT_GE(q, prev) << d0 << " " << d1 << " xi " << xi;
        EXPECT_GT(cell_slope(c, xi), 0) << d0 << " " << d1 << " xi " << xi;
        prev = q;
        // the slope is the derivative of the quantile (central difference)
        if (i % 97 == 0 && i < 2000) {
          const double e = 1e-6;
          const double fd = (cell_quantile(c, xi + e) - cell_quantile(c, xi - e)) / (2 * e);
          EXPECT_NEAR(fd, cell_slope(c, xi), 1e-6 * (1 + cell_slope(c, xi)))
              << d0 << " " << d1 << " xi " << xi;
        }
        // the level of the quantile is xi again
        EXPECT_NEAR(xi, cell_level(c, q), 1e-14 * (1 + 1 / cell_slope(c, xi)))
            << d0 << " " << d1 << " xi " << xi;
      }
      // A value below the cell gives level 0 exactly. Above it the check goes back through
      // cell_quantile, so the level may miss 1 by rounding as long as it still maps to y1.
      EXPECT_EQ(0.0, cell_level(c, c.y0 - 1));
      EXPECT_NEAR(c.y1, cell_quantile(c, cell_level(c, c.y1 + 1)), 1e-15) << d0 << " " << d1;
    }
  }
}

// px of -0.5 and 0.5 leave one curve with weight 0, while 0.1 mixes both. The smallest grid, 4,
// has two inner knots, at levels 1/3 and 2/3.
TEST(SmoothQuantile, IncreasingAndContinuouslyDifferentiableAcrossEveryKnot) {
  for (const Named &b : bases()) {
    for (int ngrid : {4, 5, 11, 101}) {
      for (double px : {-0.5, 0.1, 0.5}) {
        const Observation o(b.base, ngrid, px, 11 + ngrid);
        const Model &m = o.model();
        const std::string at = b.name + " ngrid " + std::to_string(ngrid) + " px " +
                               std::to_string(px);
        // on a fine grid of levels
        double prev = o.quantile(1e-6);
        // Levels rise from 1e-6 in steps of about 5e-5 and stop one step short of 1 - 1e-6, which
        // enters both tails without asking for level 0 or 1, where an unbounded base has an
        // infinite quantile.
        for (int i = 1; i < 20000; i++) {
          const double q = o.quantile(1e-6 + i * (1 - 2e-6) / 20000);
          ASSERT_GE(q, prev) << at << " i " << i;
          prev = q;
        }
        // at each knot: the value is the grid quantile, and the one-sided
        // slopes agree (second-order one-sided differences)
        for (int g = 1; g <= m.ngrid - 2; g++) {
          const double t = g * m.incr;
          const double Qg = o.obs().quantile(g);
          EXPECT_NEAR(Qg, o.quantile(t), 1e-10 * (1 + std::fabs(Qg))) << at << " g " << g;
          // The step scales with the cell, so a reach of 2e stays inside the neighbouring cell:
          // 101 points give incr 0.01 and e 1e-7.
          const double e = 1e-5 * m.incr;
          // On a line of slope s the bracket is 4es - 2es = 2es, so the result is s. The weights
          // 3, -4 and 1 also cancel the curvature term, so bending is not mistaken for a kink.
          const double left = (3 * o.quantile(t) - 4 * o.quantile(t - e) + o.quantile(t - 2 * e)) / (2 * e);
          const double right =
              (-3 * o.quantile(t) + 4 * o.quantile(t + e) - o.quantile(t + 2 * e)) / (2 * e);
          EXPECT_NEAR(left, right, 1e-4 * std::fabs(left)) << at << " g " << g;
          EXPECT_NEAR(knot_slope(o.obs(), g), right, 1e-4 * std::fabs(right)) << at << " g " << g;
        }
      }
    }
  }
}

// Rests on the density at Q(tau) being 1 / Q'(tau). The first half checks this at levels from
// about 0.0026 to 0.9975; the integral also covers the far tails.
TEST(SmoothLikelihood, TermIsMinusLogSlopeAndTheDensityIntegratesToOne) {
  for (const Named &b : bases()) {
    for (int ngrid : {4, 11, 101}) {
      for (double px : {-0.5, -0.2, 0.5}) {
        const Observation o(b.base, ngrid, px, 3 + ngrid);
        const std::string at = b.name + " ngrid " + std::to_string(ngrid) + " px " +
                               std::to_string(px);
        // at responses Q(tau): the term is -log Q'(tau)
        std::vector<double> tau, r;
        // The sine keeps the difference below from straddling a knot: on the 11-point grid i = 40
        // would fall on 0.1, but moves by about 7.5e-5, far more than the step of 1e-7.
        for (int i = 1; i < 400; i++) tau.push_back(i / 400.0 + 1e-4 * std::sin(i));
        std::sort(tau.begin(), tau.end());
        for (double t : tau) r.push_back(o.quantile(t));
        const std::vector<double> t = o.terms(r);
        for (size_t i = 0; i < tau.size(); i++) {
          const double e = 1e-7;
          const double slope = (o.quantile(tau[i] + e) - o.quantile(tau[i] - e)) / (2 * e);
          EXPECT_NEAR(-std::log(slope), t[i], 1e-5) << at << " tau " << tau[i];
        }
        // the density by the trapezoid rule on residuals from the level
        // 1e-10 to 1 - 1e-10, spaced evenly in the logit of the level
        std::vector<double> y;
        // L is about 23.03, and the range -L to L leaves out a probability of about 2e-10, far
        // below the tolerance of 1e-6.
        const double L = std::log(1e10);
        for (int i = 0; i <= 100000; i++) {
          const double z = -L + i * (2 * L / 100000);
          // Both branches are the inverse logit, written so that the exponential is at most 1.
          // Equal steps in z crowd the levels near 0 and 1, where heavy-tailed bases spread their
          // responses widest.
          y.push_back(o.quantile(z < 0 ? std::exp(z) / (1 + std::exp(z)) : 1 / (1 + std::exp(-z))));
        }
        const std::vector<double> d = o.terms(y);
        double total = 0;
        for (size_t i = 1; i < y.size(); i++)
          total += 0.5 * (std::exp(d[i]) + std::exp(d[i - 1])) * (y[i] - y[i - 1]);
        EXPECT_NEAR(1, total, 1e-6) << at;
      }
    }
  }
}

// Responses are placed at known levels, so the expected probabilities need no distribution
// function: quantile(t0) must give back t0.
TEST(SmoothLikelihood, CensoredTermsAreTheLevelsOfTheQuantileFunction) {
  for (const Named &b : bases()) {
    for (int ngrid : {4, 11, 101}) {
      const Observation o(b.base, ngrid, 0.2, 7 + ngrid);
      std::vector<double> y, up, F, G;
      std::vector<int> kind;
      for (int i = 1; i < 60; i++) {
        const double t0 = i / 61.0, t1 = t0 + 0.3 / 61;
        // The same limits are entered under three codes. For i = 1 right expects 60/61, left 1/61
        // and interval 0.3/61; the upper limit stored beside right and left responses must not
        // affect their terms.
        for (int code : {kRight, kLeft, kInterval}) {
          y.push_back(o.quantile(t0));
          up.push_back(o.quantile(t1));
          kind.push_back(code);
          F.push_back(t0);
          G.push_back(t1);
        }
      }
      const std::vector<double> t = o.terms(y, kind.data(), up.data());
      for (size_t i = 0; i < y.size(); i++) {
        const double want = kind[i] == kRight ? 1 - F[i] : kind[i] == kLeft ? F[i] : G[i] - F[i];
        EXPECT_NEAR(std::log(want), t[i], 1e-7) << b.name << " ngrid " << ngrid << " kind "
                                                << kind[i] << " tau " << F[i];
      }
    }
  }
}

namespace {

// A state of several observations with responses drawn from the smooth
// model, whose log-likelihood is a function of every input of the
// gradient.
struct State {
  // The curves come first, then refresh to fill bq and mono, then the responses, which are read
  // off smooth_quantile and so need the cache.
  State(const Base &b, int ngrid, bool weighted_, bool censored_, unsigned seed)
      : weighted(weighted_), censored(censored_), base(b), grid(probability_grid(ngrid, 1.0 / (ngrid - 1.0))),
        m(small_model(b, ngrid, 5, grid)), c(2, ngrid, "curves"), bq(quantile_cache_size(ngrid)),
        px{-0.5, -0.3, 0.1, 0.4, 0.5}, p0x{0.3, -0.2, 0.5, 0.1, -0.4} {
    random_curves(m, c.get(), seed);
    refresh();
    std::mt19937 gen(seed + 1);
    std::uniform_real_distribution<double> u(0, 1);
    const double levels[] = {0.003, 0.2, 0.41, 0.66, 0.93, 0.999};
    start.push_back(0);
    for (int n = 0; n < 5; n++) {
      const double w0 = sigma0 * (0.5 - px[n]), w1 = sigma1 * (1 - (0.5 - px[n]));
      const SmoothObs o{m, base, bq.data(), c.get(), w0, w1};
      std::vector<double> ys;
      // A level moves by at most 0.001 either way, so the six stay between 0.002 and 1 and reach
      // both tails as well as the middle.
      for (double l : levels) ys.push_back(mu0 + p0x[n] + o.quantile(0) * 0 +
                                          smooth_quantile(o, l + 0.002 * (u(gen) - 0.5)));
      std::sort(ys.begin(), ys.end());
      for (double v : ys) {
        y.push_back(v);
        // The weight is drawn only when weighted, which shifts the random stream: with one seed,
        // weighted and unweighted states differ in their upper limits and later responses too.
        weight.push_back(weighted ? 0.5 + u(gen) : 1.0);
        // observed, right, left and interval censored in turn
        cens.push_back(static_cast<int>(y.size() % 4));
        upper.push_back(v + 0.2 + 0.5 * u(gen));
      }
      // Ends as 0, 6, ..., 30: observation n owns the responses from start[n] up to, but not
      // including, start[n + 1].
      start.push_back(static_cast<int>(y.size()));
    }
    px.push_back(0);
    px.push_back(1);
  }

  // bq and mono derive from base and c, so a change to either needs this call before the next
  // input().
  void refresh() { mono = cache_quantiles(m, base, c.get(), bq.data()); }

  LikInput input() const {
    return {m,
            base,
            y.data(),
            start.data(),
            5,
            mu0,
            sigma0,
            sigma1,
            px.data(),
            p0x.data(),
            c.get(),
            bq.data(),
            mono,
            nullptr,
            censored ? cens.data() : nullptr,
            censored ? upper.data() : nullptr,
            weighted ? weight.data() : nullptr};
  }

  bool weighted, censored;
  Base base;
  std::vector<double> grid;
  Model m;
  Mat c;
  std::vector<double> bq;
  bool mono = false;
  double mu0 = 0.2, sigma0 = 1.3, sigma1 = 0.6;
  std::vector<double> px, p0x, y, weight, upper;
  std::vector<int> cens;
  std::vector<int> start;
};

// Central difference of the log-likelihood in one input, changed by set(e).
// (Interval-censored terms difference two levels of the tails, which
// their root-finds give to about 1e-13 in log tau: a wider step, and a wider
// tolerance, keep that out of the comparison.)
template <class Set>
double central(State &s, double e, Set set) {
  // set adds to the current value, so the calls +e, -2e, +e visit both sides and return to the
  // start up to rounding. The gradient test relies on that return, since one State serves a long
  // run of differences.
  if (s.censored) e *= 10;
  set(e);
  const double up = likelihood(s.input(), 0);
  set(-2 * e);
  const double down = likelihood(s.input(), 0);
  set(e);
  return (up - down) / (2 * e);
}

}  // namespace

// Variant 0 is plain, 1 weighted, 2 weighted and censored. The gradient is taken once, before an
// input is disturbed. A grid of 3 has a single inner knot.
TEST(SmoothGradient, MatchesCentralDifferencesInEveryInput) {
  for (const Named &b : bases()) {
    for (int ngrid : {3, 4, 11, 41}) {
      for (int variant = 0; variant < 3; variant++) {
        const bool weighted = variant > 0, censored = variant == 2;
        State s(b.base, ngrid, weighted, censored, 17 + ngrid);
        const std::string at = b.name + " ngrid " + std::to_string(ngrid) +
                               (weighted ? " weighted" : "") + (censored ? " censored" : "");
        SmoothGradient gr;
        const double ll = smooth_gradient(s.input(), &gr);
        ASSERT_TRUE(std::isfinite(ll)) << at;
        EXPECT_EQ(likelihood(s.input(), 0), ll) << at;
        auto near = [&](double fd, double an, const std::string &what) {
          // The tolerance is relative for large derivatives and absolute near zero.
          EXPECT_NEAR(fd, an, (censored ? 1e-4 : 2e-5) * (1 + std::fabs(fd))) << at << " " << what;
        };
        near(central(s, 1e-6, [&](double e) { s.mu0 += e; }), gr.mu0, "mu0");
        // A step outward from px = 0.5 would make the weight sigma0 * (0.5 - px) negative.
        for (int n = 0; n < 5; n++) {
          near(central(s, 1e-6, [&](double e) { s.p0x[n] += e; }), gr.p0x[n],
               "p0x " + std::to_string(n));
          // the extreme observations' projections are fixed at +-0.5
          if (n > 0 && n < 4)
            near(central(s, 1e-6, [&](double e) { s.px[n] += e; }), gr.px[n],
                 "px " + std::to_string(n));
        }
        if (has_tail_weights(s.base)) {
          for (int l = 0; l < 2; l++)
            near(central(s, 1e-6, [&](double e) {
                   s.base.lam[l] += e;
                   s.refresh();
                 }),
                 gr.lam[l], "lam " + std::to_string(l));
        } else {
          EXPECT_EQ(0, gr.lam[0]);
          EXPECT_EQ(0, gr.lam[1]);
        }
        for (int j = 0; j < 2; j++) {
          double &sigma = j == 0 ? s.sigma0 : s.sigma1;
          // Multiplying by exp(e) adds e to log sigma, the scale of gr.log_sigma.
          near(central(s, 1e-6, [&](double e) { sigma *= std::exp(e); }),
               gr.log_sigma[j], "log sigma " + std::to_string(j));
          EXPECT_EQ(0, gr.q[j][0]);
          EXPECT_EQ(0, gr.q[j][ngrid - 1]);
          for (int g = 1; g < ngrid - 1; g++) {
            // A step of 1e-5 of the smaller gap, or 1e-4 with censoring, cannot carry the value
            // past a neighbour, so the curve stays increasing.
            const double gap = std::min(s.c[j][g] - s.c[j][g - 1], s.c[j][g + 1] - s.c[j][g]);
            near(central(s, 1e-5 * gap, [&](double e) {
                   s.c[j][g] += e;
                   s.refresh();
                 }),
                 gr.q[j][g], "q " + std::to_string(j) + " " + std::to_string(g));
            // G_j[g] = sigma_j B(q_j[g]) through the inner grid quantiles
            const double scale = j == 0 ? s.sigma0 : s.sigma1;
            // No refresh here: it would recompute bq from c and undo the step. Dividing by scale
            // makes G itself move by e. bq interleaves the two curves, hence 2 * g + j.
            near(central(s, 1e-6, [&](double e) { s.bq[2 * g + j] += e / scale; }),
                 gr.G[j][g], "G " + std::to_string(j) + " " + std::to_string(g));
          }
        }
      }
    }
  }
}
