// The utility library on hostile arguments: empty and negative sizes, NaN
// and infinite values, null pointers, settings never made.  Each case reads
// only the memory it is given (exactly sized, so the sanitizer build sees
// any read past it) and gives its documented value or R error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "r_harness.h"
#include "utility.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A matrix of row pointers over separately allocated rows, each exactly the
// size of the order.
struct Rows {
  std::vector<std::vector<double>> data;
  std::vector<double *> ptr;
  Rows(std::initializer_list<std::vector<double>> rows) : Rows(std::vector<std::vector<double>>(rows)) {}
  explicit Rows(std::vector<std::vector<double>> rows) : data(std::move(rows)) {
    for (auto &r : data) ptr.push_back(r.data());
  }
  double **a() { return ptr.data(); }
  int p() const { return static_cast<int>(data.size()); }
};

// Sets the quadrature state for one case and clears it afterwards.
struct Quadrature {
  Quadrature(int len, double incr, int K, int *pow2) {
    grid_len = len;
    grid_incr = incr;
    order = K;
    twopow = pow2;
  }
  ~Quadrature() {
    grid_len = 0;
    grid_incr = 0.0;
    order = 0;
    twopow = nullptr;
  }
};

TEST(UtilityHostile, DocumentedValues) {
  struct Case {
    const char *what;
    std::function<double()> call;
    double want;  // compared bit for bit (NaN matches NaN)
  };
  static double one[] = {1.0}, two[] = {2.0, 0.5};
  const std::vector<Case> cases = {
      // Extrema of no values, without reading x.
      {"f_max n = 0", [] { return f_max(nullptr, 0); }, -Inf},
      {"f_max n < 0", [] { return f_max(nullptr, -4); }, -Inf},
      {"f_min n = 0", [] { return f_min(nullptr, 0); }, Inf},
      {"f_min n < 0", [] { return f_min(nullptr, -1); }, Inf},
      {"fwhich_min n = 0", [] { return double(fwhich_min(nullptr, 0)); }, -1},
      {"fwhich_min n < 0", [] { return double(fwhich_min(nullptr, -7)); }, -1},
      {"f_max n = 1", [] { return f_max(one, 1); }, 1.0},
      // log(0 + 0) and log(Inf + Inf); everything else as before.
      {"logadd(-Inf, -Inf)", [] { return logadd(-Inf, -Inf); }, -Inf},
      {"logadd(Inf, Inf)", [] { return logadd(Inf, Inf); }, Inf},
      {"logadd(-Inf, Inf)", [] { return logadd(-Inf, Inf); }, Inf},
      {"logadd(Inf, -Inf)", [] { return logadd(Inf, -Inf); }, Inf},
      {"logadd(5, -Inf)", [] { return logadd(5, -Inf); }, 5.0},
      {"logadd(NaN, -Inf)", [] { return logadd(NaN, -Inf); }, NaN},
      {"logadd(-Inf, NaN)", [] { return logadd(-Inf, NaN); }, NaN},
      {"logadd(NaN, NaN)", [] { return logadd(NaN, NaN); }, NaN},
      {"logadd(0, 0)", [] { return logadd(0, 0); }, 0.0 + std::log1p(std::exp(0.0))},
      {"logadd(-1e308, -1e308)", [] { return logadd(-1e308, -1e308); },
       -1e308 + std::log1p(std::exp(0.0))},
      // Sizes of zero or less in the sums read nothing.
      {"sum n < 0", [] { return sum(nullptr, -3); }, 0.0},
      {"inprod d = 0", [] { return inprod(nullptr, nullptr, 0); }, 0.0},
      {"norm2 len < 0", [] { return norm2(nullptr, INT32_MIN); }, 0.0},
      // rdisc with no weights draws nothing and reads nothing.
      {"rdisc n = 0", [] { return double(rdisc(0, nullptr, 0)); }, 0},
      {"rdisc n < 0 log", [] { return double(rdisc(-2, nullptr, 1)); }, 0},
      // Simpson with no panel reads only f[0]; trapezoid with one sample.
      {"int_simp n = 0", [] { return int_simp(one, 0.5, 0); }, 0.0},
      {"int_trape grid_len = 1",
       [] {
         Quadrature q(1, 0.5, 0, nullptr);
         return int_trape(one);
       },
       0.0},
      {"int_romberg order 0",
       [] {
         int pw[] = {1};
         Quadrature q(0, 0, 0, pw);
         return int_romberg(two);
       },
       1.25},
  };
  for (const Case &c : cases) {
    const double got = c.call();
    EXPECT_TRUE(same_bits(got, c.want) || (std::isnan(got) && std::isnan(c.want)))
        << c.what << ": " << got << ", want " << c.want;
  }
}

TEST(UtilityHostile, CholeskyFailsOnEveryPivotThatIsNotPositiveAndFinite) {
  struct Case {
    const char *what;
    std::vector<std::vector<double>> a;
    int want;
    double pivot;  // A[want - 1][want - 1] afterwards: the failed pivot
  };
  const std::vector<Case> cases = {
      {"NaN matrix", {{NaN, NaN}, {NaN, NaN}}, 1, NaN},
      {"NaN off the diagonal", {{4, NaN}, {NaN, 5}}, 2, NaN},
      {"singular", {{1, 1}, {1, 1}}, 2, 0.0},
      {"zero first pivot", {{0, 1}, {1, 1}}, 1, 0.0},
      {"zero matrix", {{0, 0}, {0, 0}}, 1, 0.0},
      {"negative", {{1, 2}, {2, 1}}, 2, -3.0},
      {"negative first", {{-4, 1}, {1, 3}}, 1, -4.0},
      {"+Inf pivot", {{Inf, 1}, {1, 1}}, 1, Inf},
      {"-Inf pivot", {{-Inf}}, 1, -Inf},
      {"infinite entry", {{1, Inf}, {Inf, 1}}, 2, -Inf},
      {"singular of order 3", {{1, 2, 3}, {2, 4, 6}, {3, 6, 10}}, 2, 0.0},
  };
  for (const Case &c : cases) {
    Rows A(c.a);
    const std::vector<std::vector<double>> before = c.a;
    int rc = 99;
    EXPECT_EQ(rtest::capture_output([&] { rc = chfact_try(A.a(), A.p()); }), "") << c.what;
    ASSERT_EQ(rc, c.want) << c.what;
    const int i = rc - 1;
    EXPECT_TRUE(same_bits(A.data[i][i], c.pivot) || (std::isnan(c.pivot) && std::isnan(A.data[i][i])))
        << c.what << ": pivot " << A.data[i][i];
    // The failing row beyond its pivot and every later row are untouched.
    for (int r = i; r < A.p(); r++)
      for (int j = 0; j < A.p(); j++) {
        if (r == i && j <= i) continue;
        EXPECT_TRUE(same_bits(A.data[r][j], before[r][j]) ||
                    (std::isnan(before[r][j]) && std::isnan(A.data[r][j])))
            << c.what << " [" << r << "][" << j << "]";
      }
  }
  EXPECT_EQ(chfact_try(nullptr, 3), -1);
  EXPECT_EQ(chfact_try(nullptr, 0), 0);
  EXPECT_EQ(chfact_try(nullptr, -2), 0);
}

TEST(UtilityHostile, CholeskyOfPositiveDefiniteMatricesIsUnchanged) {
  // The node correlation the sampler factors: diagonal 1 + 1e-10 and
  // correlations up to 1 - 1e-12, nearly singular but positive definite,
  // against the factor as it was computed before the pivot test changed.
  const int p = 6;
  for (double b : {1e-12, 1e-3, 1.0, 30.0}) {
    std::vector<std::vector<double>> a(p, std::vector<double>(p));
    for (int i = 0; i < p; i++)
      for (int j = 0; j < p; j++)
        a[i][j] = (i == j) ? 1.0000000001 : std::exp(-b * (i - j) * (i - j) / 25.0);
    Rows A(a), ref(a);
    ASSERT_EQ(chfact_try(A.a(), p), 0) << b;
    double **R = ref.a();
    for (int i = 0; i < p; i++) {
      for (int k = 0; k < i; k++) R[i][i] -= R[k][i] * R[k][i];
      ASSERT_GT(R[i][i], 0.0);
      R[i][i] = std::sqrt(R[i][i]);
      for (int j = i + 1; j < p; j++) {
        for (int k = 0; k < i; k++) R[i][j] -= R[k][i] * R[k][j];
        R[i][j] /= R[i][i];
      }
    }
    for (int i = 0; i < p; i++)
      for (int j = 0; j < p; j++) EXPECT_TRUE(same_bits(A.data[i][j], R[i][j])) << b;
  }
}

TEST(UtilityHostile, RErrorsInsteadOfOutOfBoundsReads) {
  // Everything a case needs is made out here: an R error jumps over the
  // frames inside the call, so nothing there may own memory.
  Rows neg({{1, 2}, {2, 1}}), zero({{1, 1}, {1, 1}}), nan1({{NaN}}), inf1({{Inf}});
  static int pw[] = {1, 2, 4, 8}, bad_pw[] = {1, 2, 3}, neg_pw[] = {1, -2};
  static double f[] = {0, 0.25, 1};
  struct Case {
    const char *what;
    std::function<void()> call;
    const char *error;
  };
  const std::vector<Case> cases = {
      {"chfact negative", [&] { chfact(neg.a(), 2); }, "A[i][i] is negative, quitting"},
      {"chfact zero", [&] { chfact(zero.a(), 2); }, "A[i][i] is zero, quitting"},
      {"chfact NaN", [&] { chfact(nan1.a(), 1); }, "A[i][i] is NaN, quitting"},
      {"chfact +Inf", [&] { chfact(inf1.a(), 1); }, "A[i][i] is infinite, quitting"},
      {"chfact null", [] { chfact(nullptr, 2); }, "chfact: 'A' is a null pointer"},
      {"int_trape before the grid is set", [] { grid_len = 0; int_trape(f); },
       "int_trape: 'grid_len' must be at least 1, not 0"},
      {"int_trape negative grid_len", [] { grid_len = -3; int_trape(f); },
       "'grid_len' must be at least 1, not -3"},
      {"int_simp n < 0", [] { int_simp(f, 0.5, -1); }, "int_simp: 'n' must be at least 0, not -1"},
      {"int_romberg before the table is set", [] { twopow = nullptr; int_romberg(f); },
       "int_romberg: 'twopow' is not set"},
      {"int_romberg order 31", [] { order = 31; twopow = pw; int_romberg(f); },
       "'order' must be between 0 and 30, not 31"},
      {"int_romberg order < 0", [] { order = -1; twopow = pw; int_romberg(f); },
       "'order' must be between 0 and 30, not -1"},
      {"int_romberg wrong table", [] { order = 2; twopow = bad_pw; int_romberg(f); },
       "int_romberg: 'twopow[2]' must be 4, not 3"},
      {"int_romberg negative entry", [] { order = 1; twopow = neg_pw; int_romberg(f); },
       "'twopow[1]' must be 2, not -2"},
  };
  for (const Case &c : cases) {
    std::string msg;
    EXPECT_FALSE(rtest::r_try(c.call, &msg)) << c.what;
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.what << ": " << msg;
    Quadrature reset(0, 0, 0, nullptr);
  }
}

TEST(UtilityHostile, NullLabelPrintsEmpty) {
  double v[] = {1.5};
  int iv[] = {2};
  double *m[] = {v};
  int *mi[] = {iv};
  EXPECT_EQ(rtest::capture_output([&] { Rprintvec(nullptr, v, 1); }), "1.5 \n");
  EXPECT_EQ(rtest::capture_output([&] { Rprintveci(nullptr, iv, 1); }), "2 \n");
  EXPECT_EQ(rtest::capture_output([&] { Rprintmat(nullptr, m, 1, 1, 0); }), " :\n    1.5 \n");
  EXPECT_EQ(rtest::capture_output([&] { Rprintmati(nullptr, mi, 1, 1, 1); }), " :\n2\t\n");
}

}  // namespace
