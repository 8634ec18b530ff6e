// The no-U-turn sampler on targets with known moments, its adaptation, its
// leapfrog integrator, its reproducibility and its divergences.
#include <gtest/gtest.h>

#include <Rmath.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "nuts.h"
#include "r_harness.h"

namespace {
using namespace mirvo_core;

// log density -x' P x / 2 with P the inverse of the given covariance.
class Gaussian : public NutsTarget {
 public:
  explicit Gaussian(const std::vector<double> &cov) : d_(static_cast<int>(std::sqrt(cov.size()))) {
    // P by Gauss-Jordan elimination
    std::vector<double> a = cov;
    prec_.assign(cov.size(), 0.0);
    for (int i = 0; i < d_; i++) prec_[i * d_ + i] = 1;
    for (int c = 0; c < d_; c++) {
      const double piv = a[c * d_ + c];
      for (int j = 0; j < d_; j++) {
        a[c * d_ + j] /= piv;
        prec_[c * d_ + j] /= piv;
      }
      for (int r = 0; r < d_; r++) {
        if (r == c) continue;
        const double f = a[r * d_ + c];
        for (int j = 0; j < d_; j++) {
          a[r * d_ + j] -= f * a[c * d_ + j];
          prec_[r * d_ + j] -= f * prec_[c * d_ + j];
        }
      }
    }
  }
  int dim() const override { return d_; }
  double log_density(const double *x, double *grad) override {
    double lp = 0;
    for (int i = 0; i < d_; i++) {
      double g = 0;
      for (int j = 0; j < d_; j++) g -= prec_[i * d_ + j] * x[j];
      grad[i] = g;
      lp += 0.5 * x[i] * g;
    }
    return lp;
  }

 private:
  int d_;
  std::vector<double> prec_;
};

// An AR(1) correlation of the given coefficient, with scales 1, 2, 3, ...
// (each coordinate on its own scale, so a unit metric fits badly).
std::vector<double> ar_covariance(int d, double phi) {
  std::vector<double> cov(static_cast<size_t>(d) * d);
  for (int i = 0; i < d; i++)
    for (int j = 0; j < d; j++)
      cov[i * d + j] = std::pow(phi, std::abs(i - j)) * (1 + i % 3) * (1 + j % 3);
  return cov;
}

// Independent log-gamma coordinates: x = log y, y ~ Gamma(a_i, 1), so
// E x = digamma(a), Var x = trigamma(a), skewed to the left.
class LogGamma : public NutsTarget {
 public:
  explicit LogGamma(std::vector<double> shape) : a_(std::move(shape)) {}
  int dim() const override { return static_cast<int>(a_.size()); }
  double log_density(const double *x, double *grad) override {
    double lp = 0;
    for (size_t i = 0; i < a_.size(); i++) {
      const double e = std::exp(x[i]);
      lp += a_[i] * x[i] - e;
      grad[i] = a_[i] - e;
    }
    return lp;
  }

 private:
  std::vector<double> a_;
};

// Neal's funnel: v ~ N(0, 3^2), x_i | v ~ N(0, e^v), i = 1 .. d - 1.
class Funnel : public NutsTarget {
 public:
  explicit Funnel(int d) : d_(d) {}
  int dim() const override { return d_; }
  double log_density(const double *x, double *grad) override {
    const double v = x[0];
    double lp = -v * v / 18, gv = -v / 9;
    for (int i = 1; i < d_; i++) {
      const double s = x[i] * x[i] * std::exp(-v);
      lp += -0.5 * s - 0.5 * v;
      gv += 0.5 * s - 0.5;
      grad[i] = -x[i] * std::exp(-v);
    }
    grad[0] = gv;
    return lp;
  }

 private:
  int d_;
};

struct Chains {
  std::vector<double> draws;  // n x d
  int n = 0, d = 0, divergences = 0, warmup_divergences = 0;
  long long leapfrogs = 0;
  double step_size = 0;
  std::vector<double> inverse_metric;
};

// A seeded run: adaptation over `warmup` transitions, then `n` kept ones.
Chains run_chain(NutsTarget &target, int seed, int warmup, int n, const NutsSettings &settings = {},
        NutsAdaptSettings adapt = {}) {
  Chains r;
  r.n = n;
  r.d = target.dim();
  rtest::set_seed(seed);
  GetRNGstate();
  Nuts nuts(target, settings);
  std::vector<double> start(r.d, 0.1);
  nuts.set_position(start.data());
  NutsAdaptation adaptation(r.d, warmup, adapt);
  adaptation.start(nuts);
  for (int i = 0; i < warmup; i++) {
    const NutsStats st = nuts.transition();
    r.warmup_divergences += st.divergent;
    adaptation.learn(nuts, st);
  }
  r.step_size = nuts.step_size();
  r.inverse_metric = nuts.inverse_metric();
  for (int i = 0; i < n; i++) {
    const NutsStats st = nuts.transition();
    r.divergences += st.divergent;
    r.leapfrogs += st.leapfrogs;
    r.draws.insert(r.draws.end(), nuts.position().begin(), nuts.position().end());
  }
  PutRNGstate();
  return r;
}

// Mean of f over the draws and its Monte Carlo standard error by batch
// means (25 batches).
struct Estimate {
  double mean, mcse;
};
Estimate estimate(const Chains &r, const std::function<double(const double *)> &f) {
  const int batches = 25, size = r.n / batches;
  double total = 0, ss = 0;
  std::vector<double> means(batches, 0.0);
  for (int b = 0; b < batches; b++) {
    for (int i = b * size; i < (b + 1) * size; i++) means[b] += f(&r.draws[i * r.d]);
    means[b] /= size;
    total += means[b];
  }
  const double mean = total / batches;
  for (double m : means) ss += (m - mean) * (m - mean);
  return {mean, std::sqrt(ss / (batches - 1) / batches)};
}

// Each coordinate's mean and variance within 5 Monte Carlo standard errors
// of the truth, with errors small enough for that to mean something.
void expect_moments(const Chains &r, const std::vector<double> &mean, const std::vector<double> &var) {
  for (int i = 0; i < r.d; i++) {
    const double sd = std::sqrt(var[i]);
    const Estimate m = estimate(r, [&](const double *x) { return x[i]; });
    EXPECT_NEAR(m.mean, mean[i], 5 * m.mcse) << "mean of " << i;
    EXPECT_LT(m.mcse, 0.1 * sd) << "mean of " << i;
    const Estimate v =
        estimate(r, [&](const double *x) { return (x[i] - mean[i]) * (x[i] - mean[i]); });
    EXPECT_NEAR(v.mean, var[i], 5 * v.mcse) << "variance of " << i;
    EXPECT_LT(v.mcse, 0.15 * var[i]) << "variance of " << i;
  }
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

}  // namespace

TEST(Nuts, LeapfrogIsReversibleAndConservesEnergy) {
  Gaussian target(ar_covariance(5, 0.7));
  Nuts nuts(target);
  std::vector<double> q = {0.3, -1, 2, 0.5, -0.2}, p = {1, 0.5, -0.3, 0.2, -1}, grad(5);
  const double lp0 = target.log_density(q.data(), grad.data());
  const std::vector<double> q0 = q, p0 = p;
  const double h0 = -lp0 + nuts.kinetic(p.data());
  double worst = 0, lp = lp0;
  for (int i = 0; i < 100; i++) {
    lp = nuts.leapfrog(0.01, q.data(), p.data(), grad.data());
    worst = std::max(worst, std::fabs(-lp + nuts.kinetic(p.data()) - h0));
  }
  // the energy error of a symplectic step is O(eps^2), and does not drift
  EXPECT_LT(worst, 1e-3);
  EXPECT_GT(worst, 0);
  for (double &v : p) v = -v;
  for (int i = 0; i < 100; i++) nuts.leapfrog(0.01, q.data(), p.data(), grad.data());
  for (int i = 0; i < 5; i++) {
    EXPECT_NEAR(q[i], q0[i], 1e-12);
    EXPECT_NEAR(-p[i], p0[i], 1e-12);
  }
  // halving the step quarters the error
  std::vector<double> q2 = q0, p2 = p0;
  target.log_density(q2.data(), grad.data());
  double worst2 = 0;
  for (int i = 0; i < 200; i++) {
    const double l = nuts.leapfrog(0.005, q2.data(), p2.data(), grad.data());
    worst2 = std::max(worst2, std::fabs(-l + nuts.kinetic(p2.data()) - h0));
  }
  EXPECT_NEAR(worst / worst2, 4, 0.5);
}

TEST(Nuts, CorrelatedGaussianMomentsAndAdaptedMetric) {
  for (int d : {5, 20}) {
    const std::vector<double> cov = ar_covariance(d, 0.8);
    Gaussian target(cov);
    const Chains r = run_chain(target, 11 + d, 1000, 2500);
    std::vector<double> mean(d, 0.0), var(d);
    for (int i = 0; i < d; i++) var[i] = cov[i * d + i];
    SCOPED_TRACE(d);
    expect_moments(r, mean, var);
    EXPECT_EQ(r.divergences, 0);
    // The metric learnt in the last slow window (500 states) is the
    // covariance within the sampling error of a covariance estimate,
    // sqrt((S_ii S_jj + S_ij^2) / n), for every element.
    const double n = 500;
    double worst = 0;
    for (int i = 0; i < d; i++)
      for (int j = 0; j < d; j++) {
        const double c = cov[i * d + j], se = std::sqrt((cov[i * d + i] * cov[j * d + j] + c * c) / n);
        worst = std::max(worst, std::fabs(r.inverse_metric[i * d + j] - c) / se);
      }
    EXPECT_LT(worst, 6);
    // with a fitting metric a trajectory of a few steps suffices
    EXPECT_LT(static_cast<double>(r.leapfrogs) / r.n, 16);
  }
}

TEST(Nuts, SkewedTargetMoments) {
  const std::vector<double> a = {0.5, 1, 3, 20};
  LogGamma target(a);
  const Chains r = run_chain(target, 5, 1000, 4000);
  std::vector<double> mean, var;
  for (double s : a) {
    mean.push_back(Rf_digamma(s));
    var.push_back(Rf_trigamma(s));
  }
  expect_moments(r, mean, var);
  // the third central moment of the most skewed one, psigamma(a, 2) < 0
  const Estimate m3 = estimate(r, [&](const double *x) { return std::pow(x[0] - mean[0], 3); });
  EXPECT_NEAR(m3.mean, Rf_psigamma(0.5, 2), 5 * m3.mcse);
  EXPECT_LT(m3.mean, 0);
}

TEST(Nuts, SameSeedSameBits) {
  Gaussian target(ar_covariance(5, 0.5));
  const Chains a = run_chain(target, 3, 150, 100), b = run_chain(target, 3, 150, 100), c = run_chain(target, 4, 150, 100);
  EXPECT_TRUE(same_bits(a.draws, b.draws));
  EXPECT_TRUE(same_bits(a.inverse_metric, b.inverse_metric));
  EXPECT_EQ(a.step_size, b.step_size);
  EXPECT_FALSE(same_bits(a.draws, c.draws));
}

TEST(Nuts, DivergencesOnAFunnel) {
  Funnel funnel(10);
  // The step size that suits the funnel's mouth diverges in its neck.
  const Chains r = run_chain(funnel, 8, 500, 1000);
  EXPECT_GT(r.divergences, 0);
  Gaussian gaussian(ar_covariance(10, 0.3));
  EXPECT_EQ(run_chain(gaussian, 8, 300, 500).divergences, 0);
}

TEST(Nuts, TreeDepthIsCapped) {
  Gaussian target(ar_covariance(3, 0.0));
  NutsSettings s;
  s.max_depth = 3;
  rtest::set_seed(1);
  GetRNGstate();
  Nuts nuts(target, s);
  const double x[3] = {0.5, 0.5, 0.5};
  nuts.set_position(x);
  nuts.set_step_size(1e-3);  // far too small to turn back within 8 steps
  for (int i = 0; i < 5; i++) {
    const NutsStats st = nuts.transition();
    EXPECT_EQ(st.depth, 3);
    EXPECT_EQ(st.leapfrogs, 7);
    EXPECT_FALSE(st.divergent);
    EXPECT_GT(st.accept_stat, 0.99);
  }
  PutRNGstate();
}

TEST(Nuts, WindowsOfTheBurnIn) {
  // a first fast window of 75, slow windows of 25, 50, 100, 200 and the
  // rest, a last fast window of 50
  EXPECT_EQ(NutsAdaptation(2, 1000).window_ends(), (std::vector<int>{99, 149, 249, 449, 949}));
  // a short burn-in shrinks the buffers to 15% and 10%
  EXPECT_EQ(NutsAdaptation(2, 100).window_ends(), (std::vector<int>{89}));
  EXPECT_TRUE(NutsAdaptation(2, 10).window_ends().empty());
}

TEST(Nuts, CurvatureByDifferencesOfTheGradient) {
  // exact for a Gaussian's quadratic (the precision); for independent
  // log-gamma coordinates, whose -e^x gives e^x sinh(h) / h, diagonal
  const int d = 4;
  const std::vector<double> cov = ar_covariance(d, 0.6);
  Gaussian gaussian(cov);
  LogGamma log_gamma({0.5, 1, 3, 20});
  const std::vector<double> x = {0.3, -0.2, 1.1, 0.4}, h = {0.1, 0.01, 0.5, 1e-3};
  std::vector<double> c, prec;
  ASSERT_TRUE(inverse_positive_definite(cov, d, prec));
  ASSERT_TRUE(curvature(gaussian, x.data(), h.data(), c));
  for (int i = 0; i < d * d; i++) EXPECT_NEAR(c[i], prec[i], 1e-9 * prec[(i / d) * (d + 1)]) << i;
  ASSERT_TRUE(curvature(log_gamma, x.data(), h.data(), c));
  for (int i = 0; i < d; i++)
    for (int j = 0; j < d; j++) {
      const double want = i == j ? std::exp(x[i]) * std::sinh(h[i]) / h[i] : 0;
      EXPECT_NEAR(c[i * d + j], want, 1e-9 * std::exp(x[i])) << i << " " << j;
    }
  // a step outside the support: no curvature
  struct Exponential : NutsTarget {
    int dim() const override { return 1; }
    double log_density(const double *x, double *grad) override {
      grad[0] = -1;
      return x[0] > 0 ? -x[0] : -std::numeric_limits<double>::infinity();
    }
  } exponential;
  const double y = 0.5, near = 0.1, far = 1;
  EXPECT_TRUE(curvature(exponential, &y, &near, c));
  EXPECT_EQ(c, std::vector<double>{0.0});
  EXPECT_FALSE(curvature(exponential, &y, &far, c));
}

TEST(Nuts, PositiveDefinitePartAndInverse) {
  struct Case {
    std::vector<double> a;
    bool ok;
    double keep;  // the factor the off-diagonal elements are left with
  };
  const std::vector<Case> cases = {
      {{4, 1, 0, 1, 3, 1, 0, 1, 2}, true, 1},
      // correlations 0.99 three ways round with one of them negative:
      // indefinite until shrunk to 0.6 of themselves (0.594)
      {{1, 0.99, 0.99, 0.99, 1, -0.99, 0.99, -0.99, 1}, true, 0.3},
      {{1, 0.5, 0, 0.5, 0, 0, 0, 0, 1}, false, 1}};
  for (const Case &k : cases) {
    std::vector<double> a = k.a, inv;
    EXPECT_EQ(positive_definite_part(a, 3), k.ok);
    if (!k.ok) {
      EXPECT_EQ(a, k.a);
      continue;
    }
    for (int i = 0; i < 9; i++) EXPECT_EQ(a[i], i % 4 == 0 ? k.a[i] : k.keep * k.a[i]) << i;
    ASSERT_TRUE(inverse_positive_definite(a, 3, inv));
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        double s = 0;
        for (int l = 0; l < 3; l++) s += a[i * 3 + l] * inv[l * 3 + j];
        EXPECT_NEAR(s, i == j ? 1 : 0, 1e-12) << i << " " << j;
      }
  }
  std::vector<double> inv;
  EXPECT_FALSE(inverse_positive_definite({1, 2, 2, 1}, 2, inv));
}

TEST(Nuts, CurvatureMetricOnANarrowTarget) {
  // A posterior a thousand times narrower than the unit first metric, its
  // mode some ten standard deviations from the start, as with many
  // responses.  Once the chain has arrived, within the first slow window,
  // the metric is the curvature's inverse, the covariance itself for a
  // Gaussian; the windows shrunk toward it keep it, and the draws have the
  // target's moments.
  const int d = 6;
  std::vector<double> cov = ar_covariance(d, 0.8);
  for (double &c : cov) c *= 1e-6;
  Gaussian target(cov);
  NutsAdaptSettings s;
  s.init_buffer = 10;
  s.base_window = 15;
  s.curvature_metric = true;
  rtest::set_seed(21);
  GetRNGstate();
  Nuts nuts(target);
  const std::vector<double> start(d, 0.01);
  nuts.set_position(start.data());
  NutsAdaptation adaptation(d, 250, s);
  adaptation.start(nuts);
  int first = -1;  // the first transition after which the metric is the covariance
  for (int i = 0; i < 250; i++) {
    adaptation.learn(nuts, nuts.transition());
    bool same = true;
    for (int k = 0; k < d * d; k++)
      same = same && std::fabs(nuts.inverse_metric()[k] - cov[k]) < 1e-6 * cov[0];
    if (same && first < 0) first = i;
  }
  EXPECT_GE(first, 9);
  EXPECT_LT(first, 24);
  PutRNGstate();
  // the last slow window's 85 states, shrunk toward the covariance
  double worst = 0;
  for (int i = 0; i < d; i++)
    for (int j = 0; j < d; j++) {
      const double c = cov[i * d + j], se = std::sqrt((cov[i * d + i] * cov[j * d + j] + c * c) / 85);
      worst = std::max(worst, std::fabs(nuts.inverse_metric()[i * d + j] - c) / se);
    }
  EXPECT_LT(worst, 6);
  const Chains r = run_chain(target, 22, 250, 2500, {}, s);
  std::vector<double> mean(d, 0.0), var(d);
  for (int i = 0; i < d; i++) var[i] = cov[i * d + i];
  expect_moments(r, mean, var);
  EXPECT_EQ(r.divergences, 0);
  EXPECT_LT(static_cast<double>(r.leapfrogs) / r.n, 16);
}
