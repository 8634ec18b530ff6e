/*
 * Checks that captured Rprintf text, trapped R errors and the seeded random stream match what R
 * itself gives.
 */
#include <gtest/gtest.h>

#include <Rmath.h>

#include "r_harness.h"

TEST(Harness, CapturesRprintfExactly) {
  const std::string out = rtest::capture_output([] { Rprintf("a %d\tb\n", 1); Rprintf("c"); });
  EXPECT_EQ(out, "a 1\tb\nc");
}

TEST(Harness, RErrorIsCaught) {
  std::string msg;
  EXPECT_FALSE(rtest::r_try([] { Rf_error("boom %d", 7); }, &msg));
  EXPECT_NE(msg.find("boom 7"), std::string::npos);
  EXPECT_TRUE(rtest::r_try([] {}));
}

TEST(Harness, SeededStreamMatchesR) {
  rtest::set_seed(42);
  GetRNGstate();
  // unif_rand has to sit between GetRNGstate and PutRNGstate, which load and store R's seed.
  const double u = unif_rand();
  PutRNGstate();
  SEXP r;
  ASSERT_TRUE(rtest::eval_r("set.seed(42); runif(1)", &r));
  EXPECT_EQ(u, REAL(r)[0]);
}
