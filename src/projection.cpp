#include "projection.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "threads.h"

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

// Two products over the same block, each entry of each summed as cprod
// sums it: every covariate is read once for both.
template <int kLen>
void product_pair_block(double *const *A, const double *b, const double *c, int m, int lo,
                        int len, double *x, double *z) {
  const int count = kLen > 0 ? kLen : len;
  double sb[kLen > 0 ? kLen : kProductBlock], sc[kLen > 0 ? kLen : kProductBlock];
  for (int i = 0; i < count; i++) sb[i] = sc[i] = 0.0;
  for (int j = 0; j < m; j++) {
    const double *a = A[j] + lo;
    const double bj = b[j], cj = c[j];
    for (int i = 0; i < count; i++) {
      sb[i] = sb[i] + a[i] * bj;
      sc[i] = sc[i] + a[i] * cj;
    }
  }
  for (int i = 0; i < count; i++) {
    x[lo + i] = sb[i];
    z[lo + i] = sc[i];
  }
}

// Runs block(k) for the blocks of n entries of a product of m rows, on
// threads for large n.
template <class Block>
void product_blocks(int n, int m, Block block) {
  // A product is far cheaper than a likelihood term: ask for more work
  // (at 100,000 responses and 3 covariates, some 0.1 ms on one thread, 7
  // threads of a nuts chain idle meanwhile).
  const int nthreads = threads_for(static_cast<long long>(n) * m / 4);
  const int nblock = (n + kProductBlock - 1) / kProductBlock;
  if (nthreads <= 1) {
    for (int k = 0; k < nblock; k++) block(k);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 8) num_threads(nthreads)
  for (int k = 0; k < nblock; k++) block(k);
#endif
}

// Entries per chunk of the threaded extremes and rescaling.
constexpr int kRescaleChunk = 1 << 14;

// The smallest and largest of px[lo .. hi) as a running pass from (a, b)
// finds them: each entry taken when strictly beyond, so NaN never, and of
// equal values (0 and -0) the first.
void extremes_from(const double *px, int lo, int hi, double *a_io, double *b_io) {
  double a = *a_io, b = *b_io;
  for (int i = lo; i < hi; i++) {
    const double v = px[i];
    a = v < a ? v : a;
    b = v > b ? v : b;
  }
  *a_io = a;
  *b_io = b;
}

// The smallest and largest of px[0 .. n), as f_min and f_max find them
// (from px[0], each later entry taken when strictly beyond), in one pass;
// on threads for large n, each chunk's own from +-Inf, and the chunks'
// taken in order by the same rule: a chunk's value replaces the running
// one exactly when the running pass would have replaced it (by the first
// of the chunk's smallest entries), so the result is the same bits.
void extremes(const double *px, int n, double *lo, double *hi) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (n <= 0) {
    *lo = kInf;
    *hi = -kInf;
    return;
  }
  double a = px[0], b = px[0];
  const int nchunk = (n + kRescaleChunk - 1) / kRescaleChunk;
  const int nthreads = nchunk > 1 ? std::min(nchunk, threads_for(n / 8)) : 1;
  if (nthreads <= 1) {
    extremes_from(px, 1, n, &a, &b);
  } else {
    std::vector<double> part(2 * static_cast<size_t>(nchunk));
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(nthreads)
#endif
    for (int c = 0; c < nchunk; c++) {
      double ca = kInf, cb = -kInf;
      extremes_from(px, c == 0 ? 1 : c * kRescaleChunk, std::min(n, (c + 1) * kRescaleChunk), &ca,
                    &cb);
      part[2 * c] = ca;
      part[2 * c + 1] = cb;
    }
    for (int c = 0; c < nchunk; c++) {
      a = part[2 * c] < a ? part[2 * c] : a;
      b = part[2 * c + 1] > b ? part[2 * c + 1] : b;
    }
  }
  *lo = a;
  *hi = b;
}

// Raw projections in px[0 .. nobs), rescaled to [-0.5, 0.5], with the
// centre and width after them; each entry on its own, on threads for
// large nobs.
void rescale(double *px, int nobs) {
  double pmin, pmax;
  extremes(px, nobs, &pmin, &pmax);
  const double pmid = (pmin + pmax) * 0.5;
  const double pwid = pmax - pmin;
  const int nchunk = (nobs + kRescaleChunk - 1) / kRescaleChunk;
  const int nthreads = nchunk > 1 ? std::min(nchunk, threads_for(nobs / 8)) : 1;
  auto chunk = [=](int c) {
    const int hi = std::min(nobs, (c + 1) * kRescaleChunk);
    for (int i = c * kRescaleChunk; i < hi; i++) px[i] = (px[i] - pmid) / pwid;
  };
  if (nthreads <= 1) {
    for (int c = 0; c < nchunk; c++) chunk(c);
  } else {
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(nthreads)
#endif
    for (int c = 0; c < nchunk; c++) chunk(c);
  }
  px[nobs] = pmid;
  px[nobs + 1] = pwid;
}

}  // namespace

void cprod_obs(double **A, const double *b, int m, int n, double *x) {
  product_blocks(n, m, [=](int k) {
    const int lo = k * kProductBlock;
    // a whole block has a trip count the compiler knows
    if (n - lo >= kProductBlock)
      product_block<kProductBlock>(A, b, m, lo, kProductBlock, x);
    else
      product_block<0>(A, b, m, lo, n - lo, x);
  });
}

void cross_obs(double **A, const double *v, int m, int n, double *out) {
  const int nblock = n <= 0 ? 0 : (n - 1) / kCrossBlock + 1;
  std::vector<double> part(static_cast<size_t>(std::max(1, nblock)) * m, 0.0);
  auto block = [&](int b) {
    const int lo = b * kCrossBlock, hi = std::min(n, lo + kCrossBlock);
    // each sum in a register: the blocks' sums in part share cache lines
    for (int j = 0; j < m; j++) {
      const double *a = A[j];
      double s = 0;
      for (int i = lo; i < hi; i++) s = s + a[i] * v[i];
      part[static_cast<size_t>(b) * m + j] = s;
    }
  };
  // each product a dependent addition: about four of cprod's a response
  const int nthreads =
      nblock > 1 ? std::min(nblock, threads_for(static_cast<long long>(n) * m / 4)) : 1;
  if (nthreads > 1) {
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads)
    for (int b = 0; b < nblock; b++) block(b);
#endif
  } else {
    for (int b = 0; b < nblock; b++) block(b);
  }
  for (int j = 0; j < m; j++) {
    double sum = part[j];
    for (int b = 1; b < nblock; b++) sum = sum + part[static_cast<size_t>(b) * m + j];
    out[j] = sum;
  }
}

void projection(double **x, const double *proj, int nobs, int nvar, double *px) {
  cprod_obs(x, proj, nvar, nobs, px);
  rescale(px, nobs);
}

void linear_and_projection(double **x, const double *bet0, const double *proj, int nobs,
                           int nvar, double *p0x, double *px) {
  product_blocks(nobs, 2 * nvar, [=](int k) {
    const int lo = k * kProductBlock;
    if (nobs - lo >= kProductBlock)
      product_pair_block<kProductBlock>(x, bet0, proj, nvar, lo, kProductBlock, p0x, px);
    else
      product_pair_block<0>(x, bet0, proj, nvar, lo, nobs - lo, p0x, px);
  });
  rescale(px, nobs);
}

}  // namespace mirvo_core
