// The quantile function of Student's t with one degree of freedom (the
// Cauchy quantile), bit for bit as R's qt(p, 1) computes it, without the
// general preamble of Rf_qt.
//
// For 0 < p < 1 R's qt takes its Cauchy branch: with P = 2 min(p, 1 - p)
// (1 - p computed as (0.5 - p) + 0.5) it returns 1 / tanpi(P / 2), negated
// for p < 0.5, and 0 at P = 1; tanpi(x) is exactly 1 at x = 0.25 and
// tan(pi x) elsewhere on (0, 0.5).  Every other argument (0, 1, outside
// [0, 1], NaN) goes to Rf_qt itself.
//
// The inlined branch is checked against Rf_qt when the package is loaded;
// if a single bit differs it is never used (options().inline_cauchy).
#ifndef MIRVO_CAUCHY_H
#define MIRVO_CAUCHY_H

#include <cmath>

#include "threads.h"

namespace mirvo_core {

// M_PI as R's mathematical library has it.
constexpr double kPiR = 3.141592653589793238462643383279502884197169399375;

// The inlined branch alone, for 0 < p < 1 (the self-check and the tests
// compare it with Rf_qt).
inline double cauchy_qt_inline(double p) {
  const bool neg = p < 0.5;
  const double P = neg ? 2 * p : 2 * ((0.5 - p) + 0.5);
  if (P == 1.) return 0;
  const double x = P / 2.;
  const double t = x == 0.25 ? 1. : std::tan(kPiR * x);
  const double q = 1 / t;
  return neg ? -q : q;
}

// Rf_qt(p, 1, 1, 0) itself.
double cauchy_qt_general(double p);

// Rf_qt(p, 1, 1, 0), unclamped: the inlined branch where it applies.
inline double cauchy_qt(double p) {
  if (p > 0 && p < 1 && options().inline_cauchy) return cauchy_qt_inline(p);
  return cauchy_qt_general(p);
}

// The Cauchy quantile clamped to [-1e10, 1e10]: the base of the original
// model (its B(u), also at u = 0 and 1).
inline double cauchy_quantile(double x) {
  const double v = cauchy_qt(x);
  if (v < -1e10) return -1e10;
  if (v > 1e10) return 1e10;
  return v;
}

// Compares the inlined branch with Rf_qt on `count` arguments (grid points,
// random doubles of every binade, and the edge cases: subnormals, the
// clamped range near 0 and 1, neighbours of 1/4, 1/2 and 3/4); returns the
// number that differ in any bit.  count below the number of edge cases
// checks the edge cases only.
long long cauchy_mismatches(long long count, unsigned long long seed);

// The check run at load time: on any difference the inlined branch is
// switched off for good.  Returns whether it may be used.
bool check_cauchy_at_load();

}  // namespace mirvo_core

#endif
