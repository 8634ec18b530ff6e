// Whether the covariate rows of a design are all distinct: when one column's
// values all differ, so do the rows, and the grouping of identical rows has
// nothing to group.
#include "grouping.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "errors.h"

namespace mirvo_core {

bool all_distinct(const double *v, std::size_t n) {
  // a NaN compares unequal to everything and breaks the sort's ordering
  if (std::any_of(v, v + n, [](double a) { return std::isnan(a); })) return false;
  std::vector<double> s(v, v + n);
  std::sort(s.begin(), s.end());
  return std::adjacent_find(s.begin(), s.end()) == s.end();
}

}  // namespace mirvo_core

extern "C" {

// all_distinct() of column j (1-based) of the double matrix x.
SEXP mirvo_column_distinct(SEXP x, SEXP j) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("'x' must be a double matrix");
  const R_xlen_t n = Rf_nrows(x);
  const int k = Rf_asInteger(j);
  if (k == NA_INTEGER || k < 1 || k > Rf_ncols(x)) Rf_error("'j' must be a column of 'x'");
  const double *column = REAL(x) + static_cast<R_xlen_t>(k - 1) * n;
  bool distinct = false;
  char msg[256];
  // the sorted copy may fail to allocate: no C++ exception leaves this frame
  const mirvo_core::Outcome outcome = mirvo_core::guarded(
      [&] { distinct = mirvo_core::all_distinct(column, static_cast<std::size_t>(n)); }, msg,
      sizeof msg);
  if (outcome != mirvo_core::Outcome::done) Rf_error("grouping the rows: %s", msg);
  return Rf_ScalarLogical(distinct);
}

}  // extern "C"
