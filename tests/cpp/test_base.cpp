// The base distributions against R's own functions, and the likelihood of
// a base that scores the outer cells by its tail: a proper density, whose
// integral over the residual is 1.
#include <gtest/gtest.h>

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "curves.h"
#include "likelihood.h"
#include "model.h"

namespace {

using namespace mirvo_core;

struct Case {
  const char *name;
  Base base;
  double (*q)(double);    // R's quantile function
  double (*p)(double);    // R's distribution function
  double (*d)(double);    // R's density
};

Base make(BaseKind k, double dof = 1) {
  Base b;
  b.kind = k;
  b.dof = dof;
  return b;
}

const Case kCases[] = {
    {"logistic", make(BaseKind::logistic), [](double u) { return Rf_qlogis(u, 0, 1, 1, 0); },
     [](double x) { return Rf_plogis(x, 0, 1, 1, 0); },
     [](double x) { return Rf_dlogis(x, 0, 1, 0); }},
    {"normal", make(BaseKind::normal), [](double u) { return Rf_qnorm5(u, 0, 1, 1, 0); },
     [](double x) { return Rf_pnorm5(x, 0, 1, 1, 0); },
     [](double x) { return Rf_dnorm4(x, 0, 1, 0); }},
    {"cauchy", make(BaseKind::cauchy), [](double u) { return Rf_qt(u, 1, 1, 0); },
     [](double x) { return Rf_pt(x, 1, 1, 0); }, [](double x) { return Rf_dt(x, 1, 0); }},
    {"t(3)", make(BaseKind::student, 3), [](double u) { return Rf_qt(u, 3, 1, 0); },
     [](double x) { return Rf_pt(x, 3, 1, 0); }, [](double x) { return Rf_dt(x, 3, 0); }},
    {"laplace", make(BaseKind::laplace),
     [](double u) { return u < 0.5 ? std::log(2 * u) : -std::log(2 * (1 - u)); },
     [](double x) { return x < 0 ? std::exp(x) / 2 : 1 - std::exp(-x) / 2; },
     [](double x) { return std::exp(-std::fabs(x)) / 2; }},
};

double rel(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

}  // namespace

TEST(Base, QuantileDensityAndTailAgreeWithR) {
  for (const Case &c : kCases) {
    for (double u : {1e-12, 1e-6, 0.001, 0.01, 0.2, 0.5, 0.77, 0.99, 1 - 1e-9}) {
      EXPECT_LT(rel(base_quantile(c.base, u), c.q(u)), 1e-12) << c.name << " u " << u;
      if (u < 0.5) {
        EXPECT_LT(rel(lower_quantile(c.base, std::log(u)), c.q(u)), 1e-9) << c.name << " u " << u;
        // v B'(v) = v / f(B(v))
        const double e = u / c.d(c.q(u));
        EXPECT_LT(rel(std::exp(log_elasticity(c.base, std::log(u))), e), 1e-8)
            << c.name << " u " << u;
      }
    }
    for (double x : {-1e6, -300.0, -30.0, -3.0, -0.5, 0.0, 0.4, 2.0, 25.0}) {
      EXPECT_LT(rel(std::exp(log_cdf(c.base, x)), c.p(x)), 1e-10) << c.name << " x " << x;
      EXPECT_LT(rel(std::exp(log_density(c.base, x)), c.d(x)), 1e-12) << c.name << " x " << x;
    }
    EXPECT_EQ(-INFINITY, base_quantile(c.base, 0)) << c.name;
    EXPECT_EQ(INFINITY, base_quantile(c.base, 1)) << c.name;
  }
  EXPECT_EQ(-1e10, base_quantile(make(BaseKind::cauchy_clamped), 0));
  EXPECT_EQ(1e10, base_quantile(make(BaseKind::cauchy_clamped), 1));
}

TEST(Base, TailDensityOfOneCurveIsTheScaledBase) {
  // With one curve of weight w and slope k: f(r) = f_B(r / w) / (w k).
  for (const Case &c : kCases) {
    for (double r : {-40.0, -5.0, -2.0}) {
      const double w = 1.7, k = 0.8;
      const double expect = std::log(c.d(r / w) / (w * k));
      EXPECT_NEAR(expect, tail_log_density(c.base, r, w, 0, k, 0.3, std::log(0.01)), 1e-9)
          << c.name << " r " << r;
      EXPECT_NEAR(expect, tail_log_density(c.base, r, 0, w, 0.3, k, std::log(0.01)), 1e-9)
          << c.name << " r " << r;
    }
  }
}

namespace {

// The log density of residuals r (sorted) for one observation with random
// curves, through the likelihood's own terms.
std::vector<double> density_terms(const Base &base, int ngrid, const std::vector<double> &r,
                                  double px, std::mt19937 &gen, const int *cens = nullptr,
                                  const double *upper = nullptr) {
  Model m;
  m.nobs = 1;
  m.nnode = 4;
  m.ngrid = ngrid;
  m.nvar = 1;
  m.incr = 1.0 / (ngrid - 1.0);
  m.lincr = std::log(m.incr);
  m.base = base;
  const std::vector<double> grid = probability_grid(ngrid, m.incr);
  m.pgrid = grid.data();
  const double pn[4] = {0.1, 0.6, 0.3, 0.9}, an[4] = {0, 0, 1, 1}, b2[2] = {8, 1};
  std::normal_distribution<double> z(0, 1);
  double xi[4];
  for (double &v : xi) v = 0.8 * z(gen);
  Mat basis(4, 2 * ngrid, "basis"), c(2, ngrid, "curves");
  CurveScratch scratch(ngrid);
  fill_grid_basis(m, basis.get(), pn, an, b2);
  build_curves(m, scratch.work(), basis.get(), xi, c.get());
  normalise_curves(m, c.get());
  std::vector<double> bq(quantile_cache_size(ngrid));
  const bool mono = cache_quantiles(m, base, c.get(), bq.data());
  const int start[2] = {0, static_cast<int>(r.size())};
  const double pxv[3] = {px, 0, 1}, p0x[1] = {0};
  const LikInput in{m,   base,   r.data(), start,     1,    0.3,    1.3,
                    0.6, pxv,    p0x,      c.get(),   bq.data(), mono, nullptr,
                    cens, upper};
  std::vector<double> terms(r.size());
  likelihood_terms(in, terms.data());
  return terms;
}

}  // namespace

Base lambda(double l0, double l1) {
  Base b = make(BaseKind::lambda);
  b.lam[0] = l0;
  b.lam[1] = l1;
  return b;
}

TEST(Base, LambdaQuantileAndItsTails) {
  // (u^l0 - 1)/l0 - ((1 - u)^l1 - 1)/l1, with the logistic at l = 0
  const double pairs[][2] = {{0, 0}, {-0.3, 0.2}, {0.9, -0.5}, {1.5, 1.5}, {-0.95, 0}};
  for (const auto &l : pairs) {
    const Base b = lambda(l[0], l[1]);
    for (double u : {1e-9, 0.003, 0.2, 0.5, 0.8, 0.999}) {
      const double a = l[0] == 0 ? std::log(u) : (std::pow(u, l[0]) - 1) / l[0];
      const double c = l[1] == 0 ? std::log1p(-u) : (std::pow(1 - u, l[1]) - 1) / l[1];
      EXPECT_LT(rel(base_quantile(b, u), a - c), 1e-12) << l[0] << " " << l[1] << " u " << u;
      if (u < 0.5) {
        EXPECT_LT(rel(lower_quantile(b, std::log(u)), a - c), 1e-10) << l[0] << " u " << u;
        // v B'(v) = v^l0 + v (1 - v)^(l1 - 1)
        const double e = std::pow(u, l[0]) + u * std::pow(1 - u, l[1] - 1);
        EXPECT_LT(rel(std::exp(log_elasticity(b, std::log(u))), e), 1e-10) << l[0] << " u " << u;
      }
    }
    // the mirrored base is the law of -X
    const Base m = mirrored(b);
    EXPECT_LT(rel(base_quantile(m, 0.1), -base_quantile(b, 0.9)), 1e-12);
  }
  // a positive weight bounds the tail: B(0) = -1 / l0
  EXPECT_DOUBLE_EQ(-1 / 0.5, base_quantile(lambda(0.5, 0), 0));
  EXPECT_EQ(-INFINITY, tail_log_density(lambda(0.5, 0), -2.5, 1, 0, 1, 1, std::log(0.01)));
  EXPECT_GT(tail_log_density(lambda(0.5, 0), -1.9, 1, 0, 1, 1, std::log(0.01)), -INFINITY);
}

TEST(Base, OuterCellsAndInnerCellsIntegrateToOne) {
  std::mt19937 gen(3);
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  // (tail weights above 1 give a density that is infinite at the bound:
  // integrable, but not by the trapezoid rule below)
  for (const auto &l : {std::pair<double, double>{0.3, -0.4}, {0.8, 0.1}, {-0.6, 0.9}})
    cases.push_back({"lambda", lambda(l.first, l.second), nullptr, nullptr, nullptr});
  for (const Case &c : cases) {
    for (int ngrid : {2, 3, 11, 101}) {
      for (double px : {-0.5, -0.2, 0.5}) {
        // A residual grid dense near 0 and reaching far into both tails.
        std::vector<double> r;
        for (int i = -20000; i <= 20000; i++) r.push_back(0.3 + i * 0.0025);
        const bool heavy = c.base.kind == BaseKind::cauchy ||
                           (c.base.kind == BaseKind::lambda && (c.base.lam[0] < -0.5 ||
                                                                 c.base.lam[1] < -0.5));
        const double reach = heavy ? 1e9 : 400;
        for (int i = 1; i <= 4000; i++) {
          const double s = i / 4000.0;
          const double d = 50 * std::pow(reach / 50, s);
          r.push_back(0.3 - d);
          r.push_back(0.3 + d);
        }
        std::sort(r.begin(), r.end());
        const std::vector<double> t = density_terms(c.base, ngrid, r, px, gen);
        double total = 0;
        for (size_t i = 1; i < r.size(); i++)
          total += 0.5 * (std::exp(t[i]) + std::exp(t[i - 1])) * (r[i] - r[i - 1]);
        // Cauchy: the mass beyond the reach is about 2 (w0 + w1) / (pi reach)
        EXPECT_NEAR(1, total, 2e-3) << c.name << " " << c.base.lam[0] << " " << c.base.lam[1]
                                    << " ngrid " << ngrid << " px " << px;
      }
    }
  }
}

TEST(Base, CensoredTermsAreIntegralsOfTheDensity) {
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  for (const auto &l : {std::pair<double, double>{0.3, -0.4}, {-0.6, 0.5}})
    cases.push_back({"lambda", lambda(l.first, l.second), nullptr, nullptr, nullptr});
  for (const Case &c : cases) {
    for (int ngrid : {2, 3, 11, 101}) {
      for (double px : {-0.5, 0.2}) {
        std::mt19937 gen(5 + ngrid);
        std::mt19937 same = gen;  // the same curves for both calls
        // the density on a fine grid: the distribution function by the
        // trapezoid rule from both ends
        std::vector<double> r;
        for (int i = -40000; i <= 40000; i++) r.push_back(0.3 + 12 * std::sinh(i * 2.5e-4));
        const std::vector<double> t = density_terms(c.base, ngrid, r, px, gen);
        std::vector<double> F(r.size(), 0.0), S(r.size(), 0.0);
        for (size_t i = 1; i < r.size(); i++)
          F[i] = F[i - 1] + 0.5 * (std::exp(t[i]) + std::exp(t[i - 1])) * (r[i] - r[i - 1]);
        for (size_t i = r.size() - 1; i-- > 0;)
          S[i] = S[i + 1] + 0.5 * (std::exp(t[i]) + std::exp(t[i + 1])) * (r[i + 1] - r[i]);
        // censored responses at points spread over the body of the distribution
        std::vector<size_t> at;
        for (size_t i = 0; i < r.size(); i += 97)
          if (F[i] > 1e-3 && S[i] > 1e-3) at.push_back(i);
        ASSERT_GT(at.size(), 5u) << c.name;
        std::vector<double> y, up;
        std::vector<int> kind;
        for (size_t k = 0; k + 1 < at.size(); k++) {
          for (int code : {kRight, kLeft, kInterval}) {
            y.push_back(r[at[k]]);
            up.push_back(code == kInterval ? r[at[k + 1]] : r[at[k]]);
            kind.push_back(code);
          }
        }
        const std::vector<double> ct = density_terms(c.base, ngrid, y, px, same, kind.data(),
                                                     up.data());
        for (size_t k = 0; k + 1 < at.size(); k++) {
          const size_t i = at[k], j = at[k + 1];
          const double want[3] = {S[i], F[i], F[j] - F[i]};
          for (int m = 0; m < 3; m++)
            // (the trapezoid rule errs by up to half a jump of the density, at
            // each cell boundary, times the step of the residual grid)
            EXPECT_NEAR(want[m], std::exp(ct[3 * k + m]), 1e-3 + 2e-3 * want[m])
                << c.name << " ngrid " << ngrid << " px " << px << " kind " << m + 1
                << " at " << y[3 * k];
        }
      }
    }
  }
}
