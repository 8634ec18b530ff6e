#include "projection.h"

#include "threads.h"
#include "utility.h"

namespace mirvo_core {

void cprod_obs(double **A, const double *b, int m, int n, double *x) {
  // A product is far cheaper than a likelihood term: ask for more work.
  const int nthreads = threads_for(static_cast<long long>(n) * m / 16);
  if (nthreads <= 1) {
    cprod(A, const_cast<double *>(b), m, n, x);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 4096) num_threads(nthreads)
  for (int i = 0; i < n; i++) {
    double s = 0;
    for (int j = 0; j < m; j++) s = s + A[j][i] * b[j];
    x[i] = s;
  }
#endif
}

void projection(double **x, const double *proj, int nobs, int nvar, double *px) {
  cprod_obs(x, proj, nvar, nobs, px);
  const double pmin = f_min(px, nobs);
  const double pmax = f_max(px, nobs);
  const double pmid = (pmin + pmax) * 0.5;
  const double pwid = pmax - pmin;
  for (int i = 0; i < nobs; i++) px[i] = (px[i] - pmid) / pwid;
  px[nobs] = pmid;
  px[nobs + 1] = pwid;
}

}  // namespace mirvo_core
