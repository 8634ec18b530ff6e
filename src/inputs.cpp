/*
 * Screens a run's sizes, starting values and data in an order that makes each later read possible:
 * the scalar sizes come before nrep, theta and x, which are indexed with them, and nrep comes
 * before y. The first failure writes its message, cut to len, and ends the checks; on success msg
 * is left untouched.
 */
#include "inputs.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace mirvo_core {

bool sampler_inputs_ok(const int *dims, const double *x, const double *y, const double *b2,
                       const double *theta, bool x_rows_per_obs, char *msg, std::size_t len) {
  const int n_obs = dims[0], n_node = dims[1], n_grid = dims[2], n_sweep = dims[3],
            n_var = dims[4];
  if (n_obs < 2) return std::snprintf(msg, len, "'nobs' must be >= 2 (got %d)", n_obs), false;
  if (n_node < 1) return std::snprintf(msg, len, "'nnode' must be >= 1 (got %d)", n_node), false;
  if (n_grid < 2) return std::snprintf(msg, len, "'ngrid' must be >= 2 (got %d)", n_grid), false;
  if (n_var < 1) return std::snprintf(msg, len, "'nvar' must be >= 1 (got %d)", n_var), false;
  if (n_sweep < 0)
    return std::snprintf(msg, len, "'nsweep' must be >= 0 (got %d)", n_sweep), false;
  // Keeps 2 * ngrid + 1 within an int: the largest ngrid let through, 1073741823, gives exactly
  // 2147483647.
  if (n_grid > (std::numeric_limits<int>::max() - 1) / 2)
    return std::snprintf(msg, len, "'ngrid' is too large (got %d)", n_grid), false;
  const int *reps = dims + 5;
  // A 64-bit sum lets two counts of 2000000000 reach the limit check below instead of overflowing.
  long long N = 0;
  for (int n = 0; n < n_obs; n++) {
    if (reps[n] < 1)
      return std::snprintf(msg, len,
                           "'nrep' must be >= 1 for every observation (observation %d has %d)",
                           n + 1, reps[n]),
             false;
    N += reps[n];
  }
  if (N > std::numeric_limits<int>::max())
    return std::snprintf(msg, len, "too many responses (%lld)", N), false;
  // The negated comparisons also refuse NaN, which b2[0] <= 0 would let through.
  if (!(b2[0] > 0) || !(b2[1] > 0) || !std::isfinite(b2[0]) || !std::isfinite(b2[1]))
    return std::snprintf(msg, len, "both 'b2' must be finite and > 0"), false;
  const double rho = theta[n_var + 2];
  if (!(rho >= 0 && rho <= 1))
    return std::snprintf(msg, len, "'rho' (theta[nvar + 3]) must lie in [0, 1] (got %g)", rho),
           false;
  // With nrep = {2, 3} and nvar = 4, x holds 2 * 4 = 8 values in the first layout and 5 * 4 = 20
  // in the second.
  const long long rows = x_rows_per_obs ? n_obs : N;
  for (long long i = 0; i < rows * n_var; i++)
    if (!std::isfinite(x[i])) return std::snprintf(msg, len, "'x' must be finite"), false;
  long long s = 0;
  for (int n = 0; n < n_obs; n++) {
    for (int j = 0; j < reps[n]; j++) {
      if (!std::isfinite(y[s + j])) return std::snprintf(msg, len, "'y' must be finite"), false;
      // Ties pass, and the order starts afresh with each observation. The likelihood's grid walk
      // relies on it, as it only moves forward between an observation's responses.
      if (j > 0 && y[s + j] < y[s + j - 1])
        return std::snprintf(msg, len,
                             "'y' must be nondecreasing within each observation "
                             "(observation %d is not)",
                             n + 1),
               false;
    }
    s += reps[n];
  }
  return true;
}

}  // namespace mirvo_core
