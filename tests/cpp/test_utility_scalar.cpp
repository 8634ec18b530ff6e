// Scalar transforms, quadrature rules and console printing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "r_harness.h"
#include "utility.h"

namespace {

// Checks scalar functions against closed-form values and printers against exact console text,
// mostly by looping over small tables of inputs and expected results. Console output and R errors
// come back as values through rtest::capture_output and rtest::r_try, so a message or a refusal
// can be compared like a number. The quadrature routines take part of their input from the globals
// order, twopow, grid_len and grid_incr, which the tests assign before calling and which carry
// over from one test to the next.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Unlike ==, this tells 0.0 from -0.0 and lets a NaN match an identical NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- fold and friends -------------------------------------------------

// The reflection as first written: parity from the low bit of a 32-bit int.
double fold_int_parity(double x) {
  double ix;
  std::modf(x, &ix);
  const double r = std::fabs(x - ix);
  // The cast is defined only while ix fits an int, so callers must bound x. Negative odd values
  // work too: -1.3 gives ix = -1, whose low bit is set, and r = 0.3, hence 0.7.
  return (static_cast<int>(ix) & 1) ? 1.0 - r : r;
}

TEST(UtilityScalar, FoldReflectsIntoUnitInterval) {
  struct Case {
    double x, want;
  };
  // An even integer part keeps the fraction and an odd one returns one minus it: 2^31 + 1.25 has
  // the odd part 2^31 + 1, giving 0.75. From 2^53 upwards every double is an even integer, so
  // 1e300 folds to 0.
  const std::vector<Case> cases = {
      {0.3, 0.3}, {1.3, 0.7}, {2.3, 0.3}, {-1.3, 0.7}, {-0.3, 0.3},
      {1, 1},     {2, 0},     {-1, 1},    {0, 0},      {-2.5, 0.5},
      // integer parts beyond 32 bits keep their true parity
      {std::ldexp(1.0, 31) + 1.25, 0.75},
      {std::ldexp(1.0, 40) + 0.25, 0.25},
      {std::ldexp(1.0, 40) + 1.25, 0.75},
      {-(std::ldexp(1.0, 33) + 1.25), 0.75},
      {std::ldexp(1.0, 52) + 1.0, 1.0},
      {std::ldexp(1.0, 53) + 2.0, 0.0},
      {1e300, 0.0},
      {-1e300, 0.0},
  };
  for (const Case &c : cases) EXPECT_NEAR(fold(c.x), c.want, 1e-15) << c.x;
  for (double x : {Inf, -Inf, NaN}) EXPECT_TRUE(std::isnan(fold(x))) << x;
}

TEST(UtilityScalar, FoldMatchesIntParityBitForBitWithin32Bits) {
  std::mt19937_64 gen(20240611);
  // The wide bounds keep the truncated value inside int, as fold_int_parity requires.
  std::uniform_real_distribution<double> wide(-2147483647.0, 2147483647.0), narrow(-6.0, 6.0);
  for (int i = 0; i < 200000; i++) {
    const double x = (i % 2) ? wide(gen) : narrow(gen);
    ASSERT_TRUE(same_bits(fold(x), fold_int_parity(x))) << x;
  }
  // -2147483648.5 truncates to the smallest int, the last value the cast accepts; -0.0 must come
  // back as +0.0.
  for (double x : {0.0, -0.0, 2147483647.75, -2147483648.5, -2147483647.25})
    EXPECT_TRUE(same_bits(fold(x), fold_int_parity(x))) << x;
}

TEST(UtilityScalar, FoldStaysInRangeAtAnyMagnitude) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> expo(0.0, 1000.0), mant(-1.0, 1.0);
  for (int i = 0; i < 100000; i++) {
    // The exponent runs from -10 to 990, so x stays finite.
    const double x = mant(gen) * std::pow(2.0, expo(gen) - 10.0);
    const double f = fold(x);
    ASSERT_TRUE(f >= 0.0 && f <= 1.0) << x << " -> " << f;
  }
}

TEST(UtilityScalar, FractionalPartLogaddAndLogistics) {
  EXPECT_EQ(fracf(2.75), 0.75);
  EXPECT_EQ(fracf(-2.75), -0.75);
  EXPECT_EQ(fracf(3.0), 0.0);
  EXPECT_EQ(fracf(-0.5), -0.5);

  EXPECT_EQ(logadd(0, 0), std::log1p(1.0));
  // exp(800) overflows a double, so the sum cannot be formed outside the log scale.
  EXPECT_EQ(logadd(800, 800), 800 + std::log1p(1.0));
  EXPECT_EQ(logadd(5, -Inf), 5.0);
  EXPECT_EQ(logadd(-Inf, 5), 5.0);
  // Here the difference of the arguments is NaN, yet the log of zero plus zero must remain -Inf.
  EXPECT_EQ(logadd(-Inf, -Inf), -Inf);
  EXPECT_DOUBLE_EQ(logadd(std::log(2.0), std::log(3.0)), std::log(5.0));

  struct Case {
    double x, s, s2;
  };
  for (const Case &c : std::vector<Case>{{0, 0.5, 0}, {-800, 0, -1}, {800, 1, 1}}) {
    EXPECT_EQ(sigmoid(c.x), c.s) << c.x;
    EXPECT_EQ(sigmoid2(c.x), c.s2) << c.x;
  }
  EXPECT_NEAR(sigmoid2(1.3), std::tanh(0.65), 1e-15);
}

TEST(UtilityScalar, QuadsolveRootsAndMessage) {
  struct Case {
    double a, b, c;
    int code;
    double x0, x1;  // expected contents of x afterwards
  };
  // A sentinel that is no root of any case, so an element left unwritten shows.
  const double keep = -42;
  // Codes 2 and -1 store both roots, 0 only the one with +sqrt, 1 only the one with -sqrt. The
  // +sqrt root comes first even when a is negative: -1, 3, -2 gives (-3 + 1) / -2 = 1, then 2.
  const std::vector<Case> cases = {
      {1, -3, 2, 2, 2, 1}, {1, -3, 2, 0, 2, keep}, {1, -3, 2, 1, 1, keep},
      {1, -3, 2, -1, 2, 1}, {1, 2, 1, 2, -1, -1}, {-1, 3, -2, 2, 1, 2},
  };
  for (const Case &c : cases) {
    double x[2] = {keep, keep};
    const std::string out = rtest::capture_output([&] { quadsolve(c.a, c.b, c.c, x, c.code); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(x[0], c.x0);
    EXPECT_EQ(x[1], c.x1);
  }
  double x[2] = {keep, keep};
  EXPECT_EQ(rtest::capture_output([&] { quadsolve(1, 0, 1, x, 2); }),
            "Negative discriminant, complex solutions\n");
  EXPECT_EQ(x[0], keep);
  EXPECT_EQ(x[1], keep);
  // A NaN discriminant is not below zero, so no message appears and the NaN reaches the roots.
  EXPECT_EQ(rtest::capture_output([&] { quadsolve(NaN, 0, 1, x, 2); }), "");
  EXPECT_TRUE(std::isnan(x[0]));
}

// ---- quadrature -------------------------------------------------------

TEST(UtilityQuadrature, StateIsClearAtLoad) {
  // Must run before the tests below, which assign these globals without restoring them all.
  EXPECT_EQ(order, 0);
  EXPECT_EQ(twopow, nullptr);
  EXPECT_EQ(grid_len, 0);
  EXPECT_EQ(grid_incr, 0.0);
}

TEST(UtilityQuadrature, SimpsonAndTrapezoid) {
  double sq[] = {0, 0.25, 1};
  EXPECT_EQ(int_simp(sq, 0.5, 0), 0.0);
  // The last argument counts pairs of panels, so n needs 2n + 1 samples: 0.5 / 3 * (0 + 4 * 0.25 +
  // 1) = 1/3.
  EXPECT_DOUBLE_EQ(int_simp(sq, 0.5, 1), 1.0 / 3.0);
  std::vector<double> s(41);
  for (int i = 0; i <= 40; i++) s[i] = std::sin(M_PI * i / 40.0);
  EXPECT_NEAR(int_simp(s.data(), M_PI / 40.0, 20), 2.0, 1e-6);

  double lin[] = {0, 0.5, 1};
  grid_len = 3;
  grid_incr = 0.5;
  EXPECT_EQ(int_trape(lin), 0.5);
  // One sample spans no panel, so the integral is zero.
  grid_len = 1;
  EXPECT_EQ(int_trape(lin), 0.0);
}

TEST(UtilityQuadrature, RombergDepths) {
  int pw[31];
  // 1 << 30 is the largest power of two an int holds, which sets the table's end.
  for (int i = 0; i <= 30; i++) pw[i] = 1 << i;
  twopow = pw;
  struct Case {
    int K;
    double (*g)(double);
    double want, tol;
  };
  // Depth 0 is a single trapezoid, exact for a line: (1 + 4) / 2 = 2.5. Depth 1 is exact up to
  // cubics and depth 2 up to degree five, hence the tiny tolerances.
  const std::vector<Case> cases = {
      {0, [](double t) { return 3 * t + 1; }, 2.5, 0},
      {1, [](double t) { return t * t; }, 1.0 / 3.0, 1e-16},
      {2, [](double t) { return t * t * t * t; }, 0.2, 1e-16},
      {2, [](double t) { return t * t * t * t * t - t; }, 1.0 / 6.0 - 0.5, 1e-16},
      {10, [](double t) { return std::exp(t); }, std::expm1(1.0), 4e-15},
  };
  for (const Case &c : cases) {
    order = c.K;
    std::vector<double> f((1u << c.K) + 1);
    for (size_t i = 0; i < f.size(); i++) f[i] = c.g(static_cast<double>(i) / (1 << c.K));
    EXPECT_NEAR(int_romberg(f.data()), c.want, c.tol) << "K = " << c.K;
  }
  // One extrapolation step is Simpson's rule: trapezoids 0.5 and 0.375 combine to (4 * 0.375 -
  // 0.5) / 3 = 1/3.
  order = 1;
  double sq[] = {0, 0.25, 1};
  EXPECT_EQ(int_romberg(sq), int_simp(sq, 0.5, 1));
}

TEST(UtilityQuadrature, RombergRefusesDepthItCannotHold) {
  int pw[31];
  for (int i = 0; i <= 30; i++) pw[i] = 1 << i;
  double f[2] = {1, 1};
  std::string msg;
  twopow = pw;
  // The nearest depths on either side of the table's 0 to 30.
  for (int K : {31, -1}) {
    order = K;
    EXPECT_FALSE(rtest::r_try([&f] { int_romberg(f); }, &msg)) << K;
    EXPECT_NE(msg.find("'order'"), std::string::npos) << msg;
  }
  // A valid depth leaves the null table as the only reason to refuse.
  order = 0;
  twopow = nullptr;
  EXPECT_FALSE(rtest::r_try([&f] { int_romberg(f); }, &msg));
  EXPECT_NE(msg.find("'twopow'"), std::string::npos) << msg;
}

// ---- console printing -----------------------------------------------

TEST(UtilityPrint, VectorsAndMatricesExactly) {
  double v[] = {1.5, 2};
  int iv[] = {3, -4};
  double r0[] = {1, 2}, r1[] = {3, 4};
  double *m[] = {r0, r1};
  int i0[] = {1, 2, 3}, i1[] = {4, 5, 6};
  int *mi[] = {i0, i1};
  char lx[] = "x: ", lm[] = "m", lpct[] = "%d%s";
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  // The last matrix argument picks the layout: 0 prints a line per row, nonzero a line per column.
  // Empty lines still end in a newline, so 2 x 0 by rows gives two blank lines but by columns
  // none.
  const std::vector<Case> cases = {
      {[&] { Rprintvec(lx, v, 2); }, "x: 1.5 2 \n"},
      {[&] { Rprintveci(lx, iv, 2); }, "x: 3 -4 \n"},
      {[&] { Rprintveci(lx, iv, 0); }, "x: \n"},
      {[&] { Rprintvec(lpct, v, 1); }, "%d%s1.5 \n"},  // the label is never a format
      {[&] { Rprintmat(lm, m, 2, 2, 0); }, "m :\n      1       2 \n      3       4 \n"},
      {[&] { Rprintmat(lm, m, 2, 2, 1); }, "m :\n      1       3 \n      2       4 \n"},
      {[&] { Rprintmat(lm, m, 0, 2, 0); }, "m :\n"},
      {[&] { Rprintmat(lm, m, 2, 0, 0); }, "m :\n\n\n"},
      {[&] { Rprintmat(lm, m, 2, 0, 1); }, "m :\n"},
      {[&] { Rprintmat(lm, m, 0, 3, 1); }, "m :\n\n\n\n"},
      {[&] { Rprintmati(lm, mi, 2, 3, 0); }, "m :\n1\t2\t3\t\n4\t5\t6\t\n"},
      {[&] { Rprintmati(lm, mi, 2, 3, 7); }, "m :\n1\t4\t\n2\t5\t\n3\t6\t\n"},
  };
  for (size_t k = 0; k < cases.size(); k++)
    EXPECT_EQ(rtest::capture_output(cases[k].call), cases[k].want) << "case " << k;
  // Three significant digits are kept, and text wider than the seven-character field is printed
  // whole.
  double big[] = {123456.0, 0.000123456};
  double *mb[] = {big};
  EXPECT_EQ(rtest::capture_output([&] { Rprintmat(lm, mb, 1, 2, 0); }),
            "m :\n1.23e+05 0.000123 \n");
}

}  // namespace
