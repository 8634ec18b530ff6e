// The curve entry `fit` against the literal construction, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "literal.h"
#include "c_interface.h"
#include "r_harness.h"

namespace {

// Lies outside [0, 1], the range of the curves, so an element that still holds it was not written.
const double kGuard = -12345.678;

// Stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same bits match.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Nodes are shared by all draws; b2 holds two values per draw and xi holds nnode values per draw,
// both stored draw after draw.
struct Draws {
  int nnode, ngrid, nsweep;
  std::vector<double> pnodes, anodes, b2, xi;
};

Draws random_draws(std::mt19937 &gen, int nnode, int ngrid, int nsweep) {
  std::uniform_real_distribution<double> unit(0, 1), logb(-3, 4), xs(-4, 4);
  Draws d{nnode, ngrid, nsweep, {}, {}, {}, {}};
  for (int j = 0; j < nnode; j++) {
    d.pnodes.push_back(unit(gen));
    // About three nodes in ten are rounded to exactly 0 or 1, so the edges are tested as well as
    // the interior.
    d.anodes.push_back(unit(gen) < 0.3 ? std::round(unit(gen)) : unit(gen));
  }
  for (int m = 0; m < nsweep; m++) {
    d.b2.push_back(std::exp(logb(gen)));
    d.b2.push_back(std::exp(logb(gen)));
    const double scale = (m % 3 == 2) ? 100 : 1;  // latent values of several hundred
    for (int j = 0; j < nnode; j++) d.xi.push_back(scale * xs(gen));
  }
  return d;
}

// Runs an entry on the draws; the output carries a guard block behind it.
std::vector<double> run(void (*entry)(int *, double *, double *, double *, double *, double *),
                        Draws &d) {
  // Each draw fills two curves of ngrid points: ngrid 11 with 4 draws takes 88 values, and the 7
  // guard values follow.
  std::vector<double> out(2 * static_cast<size_t>(d.ngrid) * d.nsweep + 7, kGuard);
  int dims[3] = {d.nnode, d.ngrid, d.nsweep};
  entry(dims, d.pnodes.data(), d.anodes.data(), d.b2.data(), d.xi.data(), out.data());
  return out;
}

}  // namespace

TEST(Fit, MatchesLiteralOnRandomDraws) {
  std::mt19937 gen(2024);
  for (int ngrid : {2, 3, 11, 101, 1001}) {
    // With nnode 0 the node and xi vectors are empty, yet the curves must still run from 0 to 1.
    for (int nnode : {0, 1, 5, 20}) {
      Draws d = random_draws(gen, nnode, ngrid, 4);
      const std::vector<double> want = run(literal::fit, d);
      const std::vector<double> got = run(fit, d);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_TRUE(same_bits(got[i], want[i]))
            << "ngrid " << ngrid << " nnode " << nnode << " at " << i << ": " << got[i]
            << " vs " << want[i];
      // Curves run from exactly 0 to exactly 1; the guard behind the last
      // block is untouched, so the blocks fit without overlap.
      for (int m = 0; m < d.nsweep; m++)
        for (int r = 0; r < 2; r++) {
          // Curve r of draw m starts here: for ngrid 11, the second curve of draw 3 covers 77 to
          // 87, just before the guard at 88.
          const double *c = got.data() + 2 * m * ngrid + r * ngrid;
          EXPECT_EQ(c[0], 0.0);
          EXPECT_EQ(c[ngrid - 1], 1.0);
          for (int g = 1; g < ngrid; g++) ASSERT_LE(c[g - 1], c[g]);
        }
      for (size_t i = got.size() - 7; i < got.size(); i++) EXPECT_EQ(got[i], kGuard);
    }
  }
}

TEST(Fit, ZeroCoefficientsGiveTheIdentity) {
  std::mt19937 gen(7);
  for (int ngrid : {2, 3, 11, 1001}) {
    Draws d = random_draws(gen, 5, ngrid, 2);
    std::fill(d.xi.begin(), d.xi.end(), 0.0);
    const std::vector<double> got = run(fit, d);
    // Two draws of two curves make four blocks. The comparison is exact, so the result must equal
    // the rounded quotient g / (ngrid - 1.0), not merely come close.
    for (int b = 0; b < 4; b++)
      for (int g = 0; g < ngrid; g++) ASSERT_EQ(got[b * ngrid + g], g / (ngrid - 1.0));
  }
}

TEST(Fit, IdenticalDrawsGiveIdenticalBlocksInAnyOrder) {
  std::mt19937 gen(11);
  Draws d = random_draws(gen, 6, 41, 3);
  Draws r = d;  // draws in reverse order
  for (int m = 0; m < 3; m++) {
    // Only b2 and xi are reversed, since the nodes belong to all draws. Block m of one run must
    // then equal block 2 - m of the other, which fails if anything carries over from one draw to
    // the next.
    for (int i = 0; i < 2; i++) r.b2[2 * m + i] = d.b2[2 * (2 - m) + i];
    for (int j = 0; j < 6; j++) r.xi[6 * m + j] = d.xi[6 * (2 - m) + j];
  }
  const std::vector<double> a = run(fit, d), b = run(fit, r);
  for (int m = 0; m < 3; m++)
    EXPECT_EQ(0, std::memcmp(a.data() + 2 * 41 * m, b.data() + 2 * 41 * (2 - m),
                             2 * 41 * sizeof(double)));
}

TEST(Fit, BadSizesRaiseAnRErrorAndWriteNothing) {
  std::mt19937 gen(3);
  Draws d = random_draws(gen, 2, 11, 2);
  struct Bad {
    int dims[3];
    const char *word;
  } cases[] = {{{2, 1, 2}, "ngrid"}, {{2, 0, 2}, "ngrid"}, {{2, -3, 2}, "ngrid"},
               {{-1, 11, 2}, "nnode"}};
  for (const Bad &c : cases) {
    std::vector<double> out(2 * 11 * 2, kGuard);
    int dims[3] = {c.dims[0], c.dims[1], c.dims[2]};
    std::string msg;
    // The lambda captures by reference and owns nothing with a destructor, as r_try requires; the
    // vectors and msg live outside it and survive the R error.
    const bool ok = rtest::r_try(
        [&] { fit(dims, d.pnodes.data(), d.anodes.data(), d.b2.data(), d.xi.data(), out.data()); },
        &msg);
    EXPECT_FALSE(ok);
    EXPECT_NE(msg.find(c.word), std::string::npos) << msg;
    for (double v : out) ASSERT_EQ(v, kGuard);
  }
  // No draws: nothing is written.
  std::vector<double> out(4, kGuard);
  // Zero draws is a valid size rather than an error, so fit is called directly, without r_try.
  int dims[3] = {2, 11, 0};
  fit(dims, d.pnodes.data(), d.anodes.data(), d.b2.data(), d.xi.data(), out.data());
  for (double v : out) EXPECT_EQ(v, kGuard);
}
