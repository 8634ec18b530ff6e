/* mirvo numeric utility library.
 *
 * Plain C-linkage functions on vectors, row-pointer matrices and arrays of
 * up to four dimensions, a triangular factorisation with its solves, scalar
 * transforms, random draws, quadrature and console printing.  The model and
 * the sampler use part of it; the rest is offered to other compiled code
 * (see inst/include/mirvo.h for access through R_GetCCallable).
 *
 * Every declaration here is part of the library's public C interface and is
 * marked MIRVO_API, so it stays visible when the shared library is built
 * with hidden visibility; nothing else in utility.cpp is exported.
 *
 * Preconditions that a C signature cannot carry: a pointer paired with a
 * length n must point to at least n elements (n x n for a matrix of order
 * n, every row included), and indices passed in must lie inside the
 * caller's arrays.  What can be checked without knowing an array's length
 * is checked, and the result for it is given next to each function: sizes
 * of zero or less, NaN and infinite values, null pointers where a function
 * has a way to say so.
 *
 * Random functions draw from R's generator and never fetch or store its
 * state: callers bracket them with GetRNGstate()/PutRNGstate().
 */
#ifndef MIRVO_UTILITY_H
#define MIRVO_UTILITY_H

#include <R_ext/Visibility.h>

#define MIRVO_API attribute_visible

#ifdef __cplusplus
extern "C" {
#endif

/* ---- vector reductions ----
 * Sums start at 0.0 and add in increasing index order; a length of 0 or
 * less gives 0.0 and reads nothing. */
MIRVO_API double sum(double *x, int n);
MIRVO_API double ss(double *vec, int len);
MIRVO_API double sumlog(double *x, int n);
MIRVO_API double norm2(double *vec, int len);
MIRVO_API double inprod(double *v1, double *v2, int d);
/* Extrema with strict comparisons (the first of equal values wins; a NaN in
 * x[0] is kept, a later NaN is never taken).  For n <= 0 nothing is read:
 * f_max gives -Inf, f_min +Inf and fwhich_min -1 (the extrema of no
 * values, and no index). */
MIRVO_API double f_max(double *x, int n);
MIRVO_API double f_min(double *x, int n);
MIRVO_API int fwhich_min(double *x, int n);
/* swap: exchanges x[i] and x[j]; both must be valid indices of x. */
MIRVO_API void swap(double *x, int i, int j);

/* ---- multi-dimensional arrays (zero-filled trees of blocks) ----
 * setmem(ndim, n1, ..., nd) / freemem(ndim, a, n1, ..., n(d-1)).
 * A failed allocation releases whatever the call had already made and
 * returns NULL; so does any negative extent (nothing is made).  A zero
 * extent gives an empty level.  A dimension count outside 1..4 prints a
 * message and returns NULL (free: prints and releases nothing).  Releasing
 * NULL does nothing. */
MIRVO_API void *setmem(int ndim, ...);
MIRVO_API void *isetmem(int ndim, ...);
MIRVO_API void freemem(int ndim, ...);
MIRVO_API void ifreemem(int ndim, ...);

/* ---- triangular linear algebra ---- */
/* chfact_try: in-place upper Cholesky factor A = U'U of a symmetric positive
 * definite matrix of order p, read from and written to the upper triangle
 * only.  Returns
 *    0      success (also for p <= 0, where nothing is done);
 *    i + 1  the pivot of row i (0-based) is not a positive finite number:
 *           negative, zero, NaN or +Inf.  A[i][i] then holds that pivot as
 *           it stood before its square root would have been taken, the rows
 *           before i hold their part of the factor, and rows i + 1 onward
 *           are untouched;
 *   -1      A is NULL while p > 0 (nothing is read).
 * A zero pivot fails because the entries to its right would be divided by
 * it (infinite or NaN); a matrix with one is singular, not positive
 * definite.  Never prints, never raises. */
MIRVO_API int chfact_try(double **A, int p);
/* chfact: as chfact_try, but a failed pivot raises an R error: "A[i][i] is
 * negative, quitting" for a negative pivot, "A[i][i] is zero, quitting",
 * "A[i][i] is NaN, quitting" or "A[i][i] is infinite, quitting" otherwise,
 * and "chfact: 'A' is a null pointer" for a null matrix. */
MIRVO_API void chfact(double **A, int p);
MIRVO_API void Usolve(double **A, int p, double *b, double *x, int transpose);
MIRVO_API void Uprod(double **A, int n, double *x, double *b, int transpose);
MIRVO_API void transpose(double **A, int m, int n, double **B);
MIRVO_API void cprod(double **A, double *b, int m, int n, double *x);
MIRVO_API double trace(double **a, int n, int is_log);

/* ---- scalar transforms ---- */
/* fold: distance to the nearest even integer, in [0, 1] for every finite x
 * (parity of the integer part taken exactly at any magnitude); NaN for a
 * non-finite x. */
MIRVO_API double fold(double x);
MIRVO_API double fracf(double x);
/* logadd: log(exp(lx) + exp(ly)) without overflow.  Two infinities of the
 * same sign give that infinity (log(0 + 0) = -Inf); a NaN argument gives
 * NaN. */
MIRVO_API double logadd(double lx, double ly);
MIRVO_API double sigmoid(double x);
MIRVO_API double sigmoid2(double x);
/* quadsolve: x needs room for one root when code is 0 or 1, two otherwise. */
MIRVO_API void quadsolve(double a, double b, double c, double *x, int code);

/* ---- random draws and the extended gamma family ---- */
/* rperm: partial Fisher-Yates shuffle of seq[0 .. n - 1], one uniform per
 * position 0 .. size - 1.  A size above n shuffles all n positions (n
 * uniforms); size <= 0 or n <= 0 draws nothing and touches nothing. */
MIRVO_API void rperm(int size, int *seq, int n);
/* rdisc: index drawn with probability proportional to prob[i] (or to
 * exp(prob[i]) when islog).  0 without a draw when the weights sum to
 * exactly 0; n - 1 when the scan finds no stopping point (negative total,
 * infinite or NaN weights); 0 without a draw for n <= 0.  Reads prob[0 ..
 * n - 1] only and allocates nothing, whatever n. */
MIRVO_API int rdisc(int n, double *prob, int islog);
/* r_simple_dirichlet: k >= 1 gamma draws normalised into x; k <= 0 draws
 * nothing and writes nothing. */
MIRVO_API void r_simple_dirichlet(double *x, int k, double *shape);
MIRVO_API double rexgam(double shape, double scale);
MIRVO_API double qexgam(double p, double shape, double scale);
MIRVO_API double pexgam(double x, double shape, double scale);
MIRVO_API double ldexgam(double x, double shape, double scale);

/* ---- numerical integration ----
 * The three rules raise an R error naming the setting instead of reading
 * out of bounds: int_simp for n < 0, int_trape for grid_len < 1 (nothing
 * set yet), int_romberg for order outside 0 .. 30, a null twopow, or a
 * twopow[i] that is not 2^i.  twopow must hold at least order + 1 entries
 * and f the samples the rule reads (2n + 1, grid_len, 2^order + 1). */
MIRVO_API extern int order;      /* Romberg depth K (0 ... 30) */
MIRVO_API extern int *twopow;    /* twopow[i] = 2^i, i = 0 ... order; caller-owned */
MIRVO_API extern int grid_len;   /* number of samples for int_trape */
MIRVO_API extern double grid_incr; /* sample spacing for int_trape */
MIRVO_API double int_simp(double *f, double h, int n);
MIRVO_API double int_trape(double *f);
/* int_romberg: its tableau is a fixed local array, so it allocates nothing. */
MIRVO_API double int_romberg(double *f);

/* ---- console printing (through Rprintf) ----
 * A null label prints as an empty one. */
MIRVO_API void Rprintvec(char *a, double *x, int len);
MIRVO_API void Rprintveci(char *a, int *x, int len);
MIRVO_API void Rprintmat(char *a, double **m, int d1, int d2, int iscol);
MIRVO_API void Rprintmati(char *a, int **m, int d1, int d2, int iscol);

/* Registers the functions above with R_RegisterCCallable under the
 * package name "mirvo"; called from the package's init routine. */
MIRVO_API void mirvo_register_utility_callables(void);

#ifdef __cplusplus
}
#endif

#endif
