// The direction's proposal fitted to the burn-in: its draws follow its
// density on the sphere, it fits the law of the directions it collects,
// and it is refused where it cannot be made.
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <vector>

#include "direction_fit.h"
#include "r_harness.h"

namespace {
using namespace mirvo_core;

const double kPi = 3.14159265358979323846;

// A fit of p covariates about the first axis with the given mean and
// covariance of the tangent coordinates.
DirectionFit about_first_axis(int p, const std::vector<double> &mean,
                              const std::vector<double> &cov) {
  std::vector<double> packed(p, 0.0);
  packed[0] = 1;
  packed.insert(packed.end(), mean.begin(), mean.end());
  packed.insert(packed.end(), cov.begin(), cov.end());
  DirectionFit f(p);
  EXPECT_TRUE(f.set(packed));
  return f;
}

// The unit direction at angle theta from the first axis (and, with three
// covariates, azimuth phi about it).
std::vector<double> at(int p, double theta, double phi) {
  if (p == 2) return {std::cos(theta), std::sin(theta)};
  return {std::cos(theta), std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi)};
}

// The proposal's probability of the cap within angle r of the first axis,
// from its density integrated over the sphere (midpoint rule).
double cap_probability(const DirectionFit &f, int p, double r) {
  const int nt = 4000, nphi = p == 2 ? 2 : 400;
  double inside = 0, all = 0;
  for (int i = 0; i < nt; i++) {
    const double theta = (i + 0.5) * (kPi / 2) / nt;
    for (int j = 0; j < nphi; j++) {
      double w = 0;
      if (p == 2) {
        const double sign = j == 0 ? 1 : -1;
        w = std::exp(f.log_density(at(2, sign * theta, 0).data()));
      } else {
        const double phi = (j + 0.5) * 2 * kPi / nphi;
        w = std::exp(f.log_density(at(3, theta, phi).data())) * std::sin(theta);
      }
      all += w;
      if (theta < r) inside += w;
    }
  }
  return inside / all;
}
}  // namespace

TEST(DirectionFit, DrawsFollowTheDensityOnTheSphere) {
  struct Case {
    int p;
    std::vector<double> mean, cov;
  };
  const Case cases[] = {{2, {0.1}, {0.09}}, {3, {0.05, -0.02}, {0.04, 0.01, 0.01, 0.02}}};
  for (const Case &c : cases) {
    const DirectionFit f = about_first_axis(c.p, c.mean, c.cov);
    const int n = 40000;
    const double radii[] = {0.1, 0.2, 0.4};
    int hits[3] = {0, 0, 0};
    rtest::set_seed(7);
    GetRNGstate();
    std::vector<double> u(c.p);
    for (int i = 0; i < n; i++) {
      f.draw(u.data());
      double norm = 0;
      for (double v : u) norm += v * v;
      ASSERT_NEAR(1, norm, 1e-12);
      for (int k = 0; k < 3; k++) hits[k] += std::acos(std::min(1.0, u[0])) < radii[k];
    }
    PutRNGstate();
    for (int k = 0; k < 3; k++) {
      const double prob = cap_probability(f, c.p, radii[k]);
      const double sd = std::sqrt(prob * (1 - prob) / n);
      EXPECT_NEAR(prob, static_cast<double>(hits[k]) / n, 4 * sd) << c.p << " " << radii[k];
    }
  }
}

TEST(DirectionFit, FitsTheDirectionsItCollects) {
  const DirectionFit truth = about_first_axis(3, {0.02, 0.01}, {0.0004, 0.0001, 0.0001, 0.0002});
  DirectionFit f(3);
  rtest::set_seed(3);
  GetRNGstate();
  std::vector<double> u(3);
  for (int i = 0; i < 20000; i++) {
    truth.draw(u.data());
    f.observe(u.data());
  }
  PutRNGstate();
  ASSERT_TRUE(f.fit());
  // m the truth's mean direction, so the tangent coordinates' mean about
  // zero and their covariance that of a t of 5 degrees of freedom, 5 / 3
  // of the truth's scale
  const std::vector<double> fit = f.packed();
  ASSERT_EQ(3u + 2u + 4u, fit.size());
  const double norm = std::sqrt(1 + 0.02 * 0.02 + 0.01 * 0.01);
  const double m[] = {1 / norm, 0.02 / norm, 0.01 / norm};
  for (int k = 0; k < 3; k++) EXPECT_NEAR(m[k], fit[k], 1e-3) << k;
  for (int k = 3; k < 5; k++) EXPECT_NEAR(0, fit[k], 1e-3) << k;
  const double scale[] = {0.0004, 0.0001, 0.0001, 0.0002};
  for (int k = 0; k < 4; k++) EXPECT_NEAR(scale[k] * 5 / 3, fit[5 + k], 0.1 * scale[0]) << k;
  const double ua[3] = {0.9995, 0.03, 0.01};
  // the packed fit sets an equal one
  DirectionFit g(3);
  ASSERT_TRUE(g.set(f.packed()));
  EXPECT_DOUBLE_EQ(f.log_density(ua), g.log_density(ua));
}

TEST(DirectionFit, RefusesWhatCannotMakeAFit) {
  DirectionFit few(3);
  const double u[3] = {1, 0, 0};
  for (int i = 0; i < DirectionFit::kFewest - 1; i++) few.observe(u);
  EXPECT_FALSE(few.fit());
  DirectionFit same(3);  // every direction the same: a singular covariance
  for (int i = 0; i < 50; i++) same.observe(u);
  EXPECT_FALSE(same.fit());
  EXPECT_FALSE(same.ready());
  EXPECT_TRUE(same.packed().empty());
  DirectionFit one(1);
  for (int i = 0; i < 50; i++) one.observe(u);
  EXPECT_FALSE(one.fit());
  DirectionFit bad(3);
  EXPECT_FALSE(bad.set({1, 0, 0, 0, 0}));                        // too short
  EXPECT_FALSE(bad.set({2, 0, 0, 0, 0, 1, 0, 0, 1}));            // not a unit direction
  EXPECT_FALSE(bad.set({1, 0, 0, 0, 0, -1, 0, 0, 1}));           // not positive definite
  // where m'u <= 0 the proposal has no density
  const DirectionFit f = about_first_axis(3, {0, 0}, {1, 0, 0, 1});
  const double back[3] = {-1, 0, 0};
  EXPECT_EQ(-INFINITY, f.log_density(back));
}
