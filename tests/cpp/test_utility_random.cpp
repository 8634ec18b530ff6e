// Random draws and the extended gamma family, against R's own generator.
#include <gtest/gtest.h>

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "r_harness.h"
#include "utility.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
// With islog set, -Inf is the logarithm of a zero weight.
const double Inf = std::numeric_limits<double>::infinity();

// Runs fn with R's generator seeded and fetched, as a caller must.
void seeded(int seed, const std::function<void()> &fn) {
  rtest::set_seed(seed);
  // GetRNGstate loads .Random.seed into the generator and PutRNGstate writes it back; without the
  // write-back, stream_matches would not see what fn consumed.
  GetRNGstate();
  fn();
  PutRNGstate();
}

// True when R's stream after fn stands where `r_draws` (R code) leaves it
// from the same seed.
bool stream_matches(int seed, const std::function<void()> &fn, const std::string &r_draws) {
  // The end state is saved under another name before set.seed replaces .Random.seed. Comparing
  // whole states rather than values catches a single draw too many or too few, even when its
  // result is thrown away.
  seeded(seed, fn);
  if (!rtest::eval_r("mirvo_after <- .Random.seed")) return false;
  SEXP same = R_NilValue;
  const std::string code = "set.seed(" + std::to_string(seed) + "); invisible(" + r_draws +
                           "); identical(.Random.seed, mirvo_after)";
  return rtest::eval_r(code, &same) && LOGICAL(same)[0] == TRUE;
}

std::vector<double> r_vector(const std::string &code) {
  SEXP v = R_NilValue;
  EXPECT_TRUE(rtest::eval_r(code, &v)) << code;
  // Copied at once, so the result does not depend on R keeping the object alive. The code must
  // yield a double vector, as REAL accepts no integers.
  return std::vector<double>(REAL(v), REAL(v) + XLENGTH(v));
}

// The discrete draw written out plainly, given the uniform it draws.
int rdisc_literal(const std::vector<double> &prob, int islog, double unif) {
  // prob must not be empty, since its first element seeds the maximum.
  const int n = static_cast<int>(prob.size());
  std::vector<double> csump(n);
  double probmax = prob[0];
  for (int i = 1; i < n; i++)
    if (prob[i] > probmax) probmax = prob[i];
  for (int i = 0; i < n; i++) {
    // Taking off the maximum keeps exp in range: log-weights {800, 800} become 1 and 1 instead of
    // overflowing. If all are -Inf, the difference is NaN.
    const double w = islog ? std::exp(prob[i] - probmax) : prob[i];
    csump[i] = (i == 0) ? w : csump[i - 1] + w;
  }
  if (csump[n - 1] == 0.0) return 0;
  const double u = unif * csump[n - 1];
  for (int i = 0; i < n; i++)
    if (!(u >= csump[i])) return i;
  return n - 1;
}

TEST(UtilityRandom, DrawCountsMatchRsStream) {
  int seq[6] = {0, 1, 2, 3, 4, 5};
  double zeros[3] = {0, 0, 0}, w[3] = {0.2, 0.5, 0.3}, one0[1] = {0}, one1[1] = {2};
  double minf[2] = {-Inf, -Inf}, dir[3] = {0};
  double shape[3] = {0.5, 2, 7};
  struct Case {
    const char *what;
    std::function<void()> call;
    // R code that uses up the same random numbers as the call; "0" uses none. A lone 0 appears
    // both ways below: as a weight its total is 0 and nothing is drawn, as a log-weight it counts
    // as exp(0) = 1 and takes one uniform.
    std::string r_draws;
  };
  const std::vector<Case> cases = {
      {"rperm 0", [&] { rperm(0, seq, 6); }, "0"},
      {"rperm 4 of 6", [&] { rperm(4, seq, 6); }, "runif(4)"},
      {"rperm 6 of 6", [&] { rperm(6, seq, 6); }, "runif(6)"},
      {"rdisc zeros", [&] { rdisc(3, zeros, 0); }, "0"},
      {"rdisc n = 1, weight 0", [&] { rdisc(1, one0, 0); }, "0"},
      {"rdisc n = 1", [&] { rdisc(1, one1, 0); }, "runif(1)"},
      {"rdisc n = 1 log", [&] { rdisc(1, one0, 1); }, "runif(1)"},
      {"rdisc", [&] { rdisc(3, w, 0); }, "runif(1)"},
      {"rdisc all -Inf", [&] { rdisc(2, minf, 1); }, "runif(1)"},
      {"rdisc n = 0", [&] { rdisc(0, nullptr, 0); }, "0"},
      {"rperm size > n", [&] { rperm(9, seq, 6); }, "runif(6)"},
      {"rperm size < 0", [&] { rperm(-3, seq, 6); }, "0"},
      {"rperm n = 0", [&] { rperm(2, seq, 0); }, "0"},
      {"dirichlet k = 0", [&] { r_simple_dirichlet(nullptr, 0, nullptr); }, "0"},
      {"dirichlet k < 0", [&] { r_simple_dirichlet(nullptr, -1, nullptr); }, "0"},
      {"dirichlet", [&] { r_simple_dirichlet(dir, 3, shape); }, "rgamma(3, c(0.5, 2, 7))"},
      {"rexgam", [&] { rexgam(2.5, 1.5); }, "rgamma(1, 2.5)"},
      {"q/p/ld", [&] { qexgam(0.3, 2, 1); pexgam(1, 2, 1); ldexgam(1, 2, 1); }, "0"},
  };
  for (const Case &c : cases) EXPECT_TRUE(stream_matches(11, c.call, c.r_draws)) << c.what;
}

TEST(UtilityRandom, RpermIsThePartialShuffleOfRsUniforms) {
  // A size above n shuffles the n positions and no more.
  for (int size : {0, 3, 8, 12}) {
    int seq[8], ref[8];
    for (int i = 0; i < 8; i++) seq[i] = ref[i] = 10 * i;
    seeded(5, [&] { rperm(size, seq, 8); });
    const int drawn = std::min(size, 8);
    const std::vector<double> u = r_vector("set.seed(5); runif(" + std::to_string(drawn) + ")");
    for (int i = 0; i < drawn; i++) {
      // The uniform lies strictly between 0 and 1, so j runs from i to 7 and settled positions are
      // not touched again. For i = 2 and u = 0.5, j = 2 + floor(6 * 0.5) = 5.
      const int j = static_cast<int>(i + std::floor((8 - i) * u[i]));
      std::swap(ref[i], ref[j]);
    }
    for (int i = 0; i < 8; i++) EXPECT_EQ(seq[i], ref[i]) << "size " << size;
    // Sorting must give back 0, 10, ..., 70, which shows that no value was lost or doubled.
    std::vector<int> sorted(seq, seq + 8);
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 8; i++) EXPECT_EQ(sorted[i], 10 * i);
  }
}

TEST(UtilityRandom, RdiscDegenerateWeights) {
  struct Case {
    const char *what;
    std::vector<double> prob;
    int islog, want;
  };
  // The wanted index must hold for any uniform. For {-1, 0.5} the running totals are -1 and -0.5,
  // and u lies between -0.5 and 0, above both, so the scan ends at index 1. For {Inf, 1, 1} u and
  // all totals are Inf, and u >= Inf holds up to the end.
  const std::vector<Case> cases = {
      {"all zero", {0, 0, 0}, 0, 0},
      {"single mass", {0, 1, 0}, 0, 1},
      {"n = 1", {3}, 0, 0},
      {"all -Inf log", {-Inf, -Inf}, 1, 0},
      // No stopping point: the last index, never a read past the end.
      {"negative total", {-1, 0.5}, 0, 1},
      {"infinite weight", {Inf, 1, 1}, 0, 2},
      {"infinite last weight", {1, Inf}, 0, 1},
      {"NaN weight", {NaN, 1}, 0, 0},
  };
  for (const Case &c : cases)
    for (int seed : {1, 2, 3}) {
      std::vector<double> p = c.prob;
      int k = -1;
      seeded(seed, [&] { k = rdisc(static_cast<int>(p.size()), p.data(), c.islog); });
      EXPECT_EQ(k, c.want) << c.what << ", seed " << seed;
    }
}

TEST(UtilityRandom, RdiscMatchesPlainScanAtAnySize) {
  // The weights sit in vectors of exactly n, so the sanitizer build sees
  // any read past them; the largest is far beyond any stack scratch.
  for (int n : {2, 17, 255, 256, 257, 5000, 10000000}) {
    std::vector<double> p(n);
    // Every seventh weight is zero, so the running total has flat steps that the scan must pass
    // over.
    for (int i = 0; i < n; i++) p[i] = std::fabs(std::sin(0.37 * i + n)) * ((i % 7) ? 1.0 : 0.0);
    for (int islog : {0, 1}) {
      std::vector<double> q = p;
      if (islog)
        for (double &v : q) v = 700.0 * v;  // large log-weights, no overflow
      for (int seed : {3, 4}) {
        int k = -1;
        seeded(seed, [&] { k = rdisc(n, q.data(), islog); });
        // The same seed gives back the one uniform that rdisc drew, so the plain scan must agree
        // on the exact index.
        const double u = r_vector("set.seed(" + std::to_string(seed) + "); runif(1)")[0];
        EXPECT_EQ(k, rdisc_literal(q, islog, u)) << "n " << n << " islog " << islog;
        ASSERT_TRUE(k >= 0 && k < n);
      }
    }
  }
}

TEST(UtilityRandom, RdiscFrequencies) {
  struct Case {
    std::vector<double> prob;
    int islog;
    double p1;  // probability of index 1
  };
  // exp(800) overflows a double, so the first case works only if the weights are scaled first. In
  // the other two index 1 has 3 / (1 + 3) = 0.75.
  const std::vector<Case> cases = {
      {{800, 800}, 1, 0.5}, {{0, std::log(3.0)}, 1, 0.75}, {{1, 3}, 0, 0.75}};
  const int draws = 20000;
  for (const Case &c : cases) {
    std::vector<double> p = c.prob;
    int ones = 0;
    seeded(99, [&] {
      for (int i = 0; i < draws; i++) ones += rdisc(2, p.data(), c.islog);
    });
    // The standard deviation of the share is at most sqrt(0.25 / 20000), about 0.0035, so the
    // tolerance is more than four of them.
    EXPECT_NEAR(static_cast<double>(ones) / draws, c.p1, 0.015) << c.p1;
  }
}

TEST(UtilityRandom, DirichletNormalisesRsGammaDraws) {
  double shape[4] = {0.3, 1, 2.5, 9}, x[4];
  seeded(21, [&] { r_simple_dirichlet(x, 4, shape); });
  const std::vector<double> g = r_vector("set.seed(21); rgamma(4, c(0.3, 1, 2.5, 9))");
  // Added from left to right, because the exact comparison below depends on the order of rounding.
  const double tot = ((g[0] + g[1]) + g[2]) + g[3];
  for (int i = 0; i < 4; i++) EXPECT_EQ(x[i], g[i] / tot);
  EXPECT_NEAR(x[0] + x[1] + x[2] + x[3], 1.0, 1e-15);

  // Shapes this small give gamma draws that underflow to exactly zero.
  double tiny[3] = {1e-300, 1e-300, 1e-300}, y[3];
  seeded(1, [&] { r_simple_dirichlet(y, 3, tiny); });
  const std::vector<double> gz = r_vector("set.seed(1); rgamma(3, 1e-300)");
  // Makes sure the zero total really occurs. Dividing by it would give NaN; instead the first
  // component gets all the mass.
  ASSERT_EQ(gz[0] + gz[1] + gz[2], 0.0);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], 0.0);
  EXPECT_EQ(y[2], 0.0);
}

TEST(UtilityRandom, ExtendedGammaFamily) {
  double y = 0;
  seeded(8, [&] { y = rexgam(2.5, 1.5); });
  EXPECT_EQ(y, 1.5 * std::log(r_vector("set.seed(8); rgamma(1, 2.5)")[0] + 1.0));

  for (double p : {0.01, 0.3, 0.5, 0.97})
    EXPECT_NEAR(pexgam(qexgam(p, 2.0, 0.7), 2.0, 0.7), p, 1e-12) << p;
  EXPECT_EQ(pexgam(0.0, 2.0, 0.7), 0.0);
  EXPECT_EQ(pexgam(-1.0, 2.0, 0.7), 0.0);
  // Negative values lie outside the support, so the density is 0 and its log -Inf.
  EXPECT_EQ(ldexgam(-1.0, 2.0, 0.7), -Inf);

  // The density integrates to the distribution function.
  const int n = 200;
  // int_simp takes the number of panels, each two steps wide: 200 panels need 401 samples at a
  // step of 2 / 400 = 0.005.
  const double X = 2.0, h = X / (2 * n);
  std::vector<double> f(2 * n + 1);
  for (int i = 0; i <= 2 * n; i++) f[i] = std::exp(ldexgam(i * h, 3.0, 0.8));
  EXPECT_NEAR(int_simp(f.data(), h, n), pexgam(X, 3.0, 0.8), 1e-9);
}

}  // namespace
