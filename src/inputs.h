// Preconditions of a sampler run that would otherwise corrupt memory or
// make the run meaningless.
#ifndef MIRVO_INPUTS_H
#define MIRVO_INPUTS_H

#include <cstddef>

namespace mirvo_core {

// Checks the sizes in dims (nobs, nnode, ngrid, nsweep, nvar, nrep...), the
// responses per observation, b2, the correlation in theta, x (N rows of
// nvar, N = sum of nrep, or nobs rows when x_rows_per_obs) and y.  Writes a
// message naming the argument and returns false on the first failure.
bool sampler_inputs_ok(const int *dims, const double *x, const double *y, const double *b2,
                       const double *theta, bool x_rows_per_obs, char *msg, std::size_t len);

}  // namespace mirvo_core

#endif
