// The covariate projection and the linear predictor, both products of the
// covariate rows with a vector over all observations.
#ifndef MIRVO_PROJECTION_H
#define MIRVO_PROJECTION_H

namespace mirvo_core {

// x[i] = sum over j of A[j][i] b[j] for the n observations, each entry
// summed in increasing j (m rows of A); on threads for large n.
void cprod_obs(double **A, const double *b, int m, int n, double *x);

// Observations per block of cross_obs (fixed, whatever the threads).
constexpr int kCrossBlock = 1 << 11;

// out[j] = sum over i of A[j][i] v[i] for the m rows of A: the sum of each
// block of kCrossBlock observations taken in increasing i from 0, the
// blocks' sums added in block order, so the same bits on any number of
// threads, and for n <= kCrossBlock those of one running sum; on threads
// for large n.
void cross_obs(double **A, const double *v, int m, int n, double *out);

// Raw projections of the covariates on proj, rescaled to [-0.5, 0.5] over
// the observations; px[nobs] receives the centre and px[nobs + 1] the width.
void projection(double **x, const double *proj, int nobs, int nvar, double *px);

// The linear predictor x'bet0 into p0x (as cprod_obs) and the projections
// on proj into px (as projection), the same bits, reading every covariate
// once for both.
void linear_and_projection(double **x, const double *bet0, const double *proj, int nobs,
                           int nvar, double *p0x, double *px);

}  // namespace mirvo_core

#endif
