#include "projection.h"

#include <algorithm>

#include "threads.h"
#include "utility.h"

namespace mirvo_core {

namespace {

// Entries per block of the product.
constexpr int kProductBlock = 512;

// x[i] for lo <= i < lo + len, each summed from 0 in increasing j as cprod
// sums it.  The sums of a block are kept in a local array and updated one
// row of A at a time, a loop over contiguous entries that the compiler
// vectorises when the length is a constant (kLen > 0; else len, at most
// kProductBlock); every entry still gets its terms in the same order, so
// the bits are cprod's.
template <int kLen>
void product_block(double *const *A, const double *b, int m, int lo, int len, double *x) {
  const int count = kLen > 0 ? kLen : len;
  double sum[kLen > 0 ? kLen : kProductBlock];
  for (int i = 0; i < count; i++) sum[i] = 0.0;
  for (int j = 0; j < m; j++) {
    const double *a = A[j] + lo;
    const double bj = b[j];
    for (int i = 0; i < count; i++) sum[i] = sum[i] + a[i] * bj;
  }
  for (int i = 0; i < count; i++) x[lo + i] = sum[i];
}

}  // namespace

void cprod_obs(double **A, const double *b, int m, int n, double *x) {
  // A product is far cheaper than a likelihood term: ask for more work.
  const int nthreads = threads_for(static_cast<long long>(n) * m / 16);
  const int nblock = (n + kProductBlock - 1) / kProductBlock;
  auto block = [=](int k) {
    const int lo = k * kProductBlock;
    // a whole block has a trip count the compiler knows
    if (n - lo >= kProductBlock)
      product_block<kProductBlock>(A, b, m, lo, kProductBlock, x);
    else
      product_block<0>(A, b, m, lo, n - lo, x);
  };
  if (nthreads <= 1) {
    for (int k = 0; k < nblock; k++) block(k);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 8) num_threads(nthreads)
  for (int k = 0; k < nblock; k++) block(k);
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
