/* mirvo.h: the numeric utility library of the R package mirvo, for the
 * compiled code of other packages.
 *
 * Use: in the other package's DESCRIPTION put "LinkingTo: mirvo" and
 * "Imports: mirvo" (the namespace must be loaded before the first call, e.g.
 * with importFrom(mirvo, ...) or requireNamespace("mirvo")), then
 * #include <mirvo.h>.  Each function below, named mirvo_<name>, fetches the
 * routine <name> registered by mirvo with R_RegisterCCallable once and calls
 * it.  Nothing is linked against mirvo's shared library.
 *
 * Conventions (see also ?`mirvo-callables`); each function's own
 * preconditions and results are given next to it.
 * - Matrices are arrays of row pointers, A[i][j] row i, column j, as made by
 *   mirvo_setmem(2, nrow, ncol) and released by mirvo_freemem(2, A, nrow).
 * - A C pointer does not carry its length: a pointer paired with a length n
 *   must point to at least n elements (more where a function says so), a
 *   matrix of order n must have n rows of n entries, and indices passed in
 *   must lie inside the caller's arrays.  These are the caller's to keep;
 *   what can be checked without knowing an array's length is checked, with
 *   the results given below.
 * - Sums start at 0.0 and add their terms in increasing index order, and
 *   each product is rounded before it is added: results are reproducible to
 *   the last bit.
 * - Random functions draw from R's generator but never fetch or store its
 *   state: bracket them with GetRNGstate()/PutRNGstate().  Each says how
 *   many variates it draws, which fixes where later draws fall in R's
 *   stream.
 * - The R errors raised (by mirvo_chfact and the quadrature rules) unwind
 *   the caller as every R error does: keep nothing on the C heap across
 *   such a call, or use R_alloc.
 * - A flag is 0 for the plain form and any other value for the other form.
 */
#ifndef MIRVO_CALLABLES_H
#define MIRVO_CALLABLES_H

#include <stddef.h>

#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fetches the routine once per translation unit; R_GetCCallable raises an R
 * error if mirvo's namespace is not loaded. */
#define MIRVO_FETCH_(name, ret, params)                                  \
  static ret(*fn_) params = NULL;                                        \
  if (fn_ == NULL)                                                       \
  fn_ = (ret(*) params)(void (*)(void))R_GetCCallable("mirvo", #name)

/* ---- vector reductions ---- */
/* x[0] + ... + x[n - 1]; 0.0 for n <= 0, reading nothing. */
static inline double mirvo_sum(double *x, int n) {
  MIRVO_FETCH_(sum, double, (double *, int));
  return fn_(x, n);
}
/* The sum of squares vec[0]^2 + ... + vec[len - 1]^2; 0.0 for len <= 0. */
static inline double mirvo_ss(double *vec, int len) {
  MIRVO_FETCH_(ss, double, (double *, int));
  return fn_(vec, len);
}
/* log(x[0]) + ... + log(x[n - 1]), natural logarithms with no guard on the
 * sign: an element 0 makes the sum -Inf, a negative one NaN.  0.0 for
 * n <= 0. */
static inline double mirvo_sumlog(double *x, int n) {
  MIRVO_FETCH_(sumlog, double, (double *, int));
  return fn_(x, n);
}
/* The Euclidean norm, sqrt(mirvo_ss(vec, len)); 0.0 for len <= 0. */
static inline double mirvo_norm2(double *vec, int len) {
  MIRVO_FETCH_(norm2, double, (double *, int));
  return fn_(vec, len);
}
/* v1[0] v2[0] + ... + v1[d - 1] v2[d - 1]; 0.0 for d <= 0. */
static inline double mirvo_inprod(double *v1, double *v2, int d) {
  MIRVO_FETCH_(inprod, double, (double *, double *, int));
  return fn_(v1, v2, d);
}
/* The largest of x[0 .. n - 1]: starts with x[0] and takes x[i] only when
 * x[i] > the value held.  So a NaN after x[0] is skipped, but a NaN in x[0]
 * is the result whatever follows.  -Inf for n <= 0, reading nothing. */
static inline double mirvo_f_max(double *x, int n) {
  MIRVO_FETCH_(f_max, double, (double *, int));
  return fn_(x, n);
}
/* The smallest of x[0 .. n - 1], as mirvo_f_max with x[i] < the value held:
 * a NaN after x[0] is skipped, a NaN in x[0] is the result.  +Inf for
 * n <= 0, reading nothing. */
static inline double mirvo_f_min(double *x, int n) {
  MIRVO_FETCH_(f_min, double, (double *, int));
  return fn_(x, n);
}
/* The index of the smallest of x[0 .. n - 1], the first of equal values.
 * NaN is treated as by mirvo_f_min: skipped after x[0], and when x[0] is
 * NaN the result is 0 whatever follows, so an all-NaN x gives 0 too (test
 * x[result] before using it as a value).  -1 for n <= 0, reading
 * nothing. */
static inline int mirvo_fwhich_min(double *x, int n) {
  MIRVO_FETCH_(fwhich_min, int, (double *, int));
  return fn_(x, n);
}
/* Exchanges x[i] and x[j]; both must be indices of x.  i == j leaves x as
 * it is. */
static inline void mirvo_swap(double *x, int i, int j) {
  MIRVO_FETCH_(swap, void, (double *, int, int));
  fn_(x, i, j);
}

/* ---- multi-dimensional arrays ----
 * Variadic, so reached through a function pointer:
 *   double **A = (double **) mirvo_setmem(2, nrow, ncol);
 *   mirvo_freemem(2, A, nrow);
 * mirvo_setmem(ndim, n1, ..., nd), ndim 1 to 4: a zero-filled array of
 * doubles (mirvo_isetmem: of ints) made as a tree of blocks, each block of
 * level l holding n(l) pointers to the blocks below it, the last level the
 * elements; a[i][j] for ndim 2, and so on.  The blocks are separate (the
 * rows of a matrix are not contiguous).  A zero extent gives an empty level
 * (a real block with nothing below it).  NULL, having released whatever it
 * had made, when the heap is exhausted or an extent is negative; NULL after
 * printing "Cannot set memory for arrays with more than 4 dimensions" for
 * ndim outside 1 to 4.
 * mirvo_freemem(ndim, a, n1, ..., n(d-1)) releases such an array with the
 * same ndim and the same leading extents (the leaves' length is not
 * needed; a rank-1 array can also be released with free()).  A NULL array
 * releases nothing; ndim outside 1 to 4 prints "Cannot free memory for
 * arrays with more than 4 dimensions" and releases nothing.
 * mirvo_ifreemem releases an array of mirvo_isetmem. */
typedef void *(*mirvo_setmem_fn)(int, ...);
typedef void (*mirvo_freemem_fn)(int, ...);
static inline mirvo_setmem_fn mirvo_setmem_ptr(void) {
  MIRVO_FETCH_(setmem, void *, (int, ...));
  return fn_;
}
static inline mirvo_setmem_fn mirvo_isetmem_ptr(void) {
  MIRVO_FETCH_(isetmem, void *, (int, ...));
  return fn_;
}
static inline mirvo_freemem_fn mirvo_freemem_ptr(void) {
  MIRVO_FETCH_(freemem, void, (int, ...));
  return fn_;
}
static inline mirvo_freemem_fn mirvo_ifreemem_ptr(void) {
  MIRVO_FETCH_(ifreemem, void, (int, ...));
  return fn_;
}
#define mirvo_setmem(...) (mirvo_setmem_ptr()(__VA_ARGS__))
#define mirvo_isetmem(...) (mirvo_isetmem_ptr()(__VA_ARGS__))
#define mirvo_freemem(...) (mirvo_freemem_ptr()(__VA_ARGS__))
#define mirvo_ifreemem(...) (mirvo_ifreemem_ptr()(__VA_ARGS__))

/* ---- triangular linear algebra ---- */
/* In-place upper Cholesky factor A = U'U of a symmetric positive-definite
 * matrix of order p, row by row.  Reads and writes the upper triangle only
 * (A[i][j], j >= i): the strictly lower triangle keeps what it held, and the
 * factor does not depend on it.  Returns
 *    0      success, U in the upper triangle with a positive diagonal (also
 *           for p <= 0, where nothing is done);
 *    i + 1  the pivot of row i (0-based) is not a positive finite number
 *           (negative, zero, NaN or +Inf).  A[i][i] then holds that pivot
 *           before its square root, rows 0 .. i - 1 hold their part of the
 *           factor and rows i + 1 on are untouched.  A zero pivot fails
 *           because the rest of its row would be divided by it: the matrix
 *           is singular, not positive definite;
 *   -1      A is NULL while p > 0 (nothing is read).
 * Never prints, never raises. */
static inline int mirvo_chfact_try(double **A, int p) {
  MIRVO_FETCH_(chfact_try, int, (double **, int));
  return fn_(A, p);
}
/* As mirvo_chfact_try, but a failure raises an R error: "A[i][i] is
 * negative, quitting", "A[i][i] is zero, quitting", "A[i][i] is NaN,
 * quitting" or "A[i][i] is infinite, quitting" for the failed pivot, and
 * "chfact: 'A' is a null pointer" for a null A with p > 0.  The rows before
 * the failed one have been overwritten by then. */
static inline void mirvo_chfact(double **A, int p) {
  MIRVO_FETCH_(chfact, void, (double **, int));
  fn_(A, p);
}
/* Solves with the upper triangle U of A (order p): U x = b by back
 * substitution (transpose 0) or U' x = b by forward substitution
 * (transpose not 0).  Reads b[0 .. p - 1], writes x[0 .. p - 1]; x may be
 * the same array as b.  The diagonal is not checked: a zero on it gives
 * infinite or NaN entries.  Calling it with transpose 1 and then, on the
 * result, with 0 solves (U'U) x = b, the system of the matrix that
 * mirvo_chfact factored.  Writes nothing for p <= 0. */
static inline void mirvo_Usolve(double **A, int p, double *b, double *x, int transpose) {
  MIRVO_FETCH_(Usolve, void, (double **, int, double *, double *, int));
  fn_(A, p, b, x, transpose);
}
/* b = U x (transpose 0) or b = U' x (transpose not 0), U the upper triangle
 * of A (order n).  Reads x[0 .. n - 1], writes b[0 .. n - 1]; b must be a
 * different array from x.  Writes nothing for n <= 0. */
static inline void mirvo_Uprod(double **A, int n, double *x, double *b, int transpose) {
  MIRVO_FETCH_(Uprod, void, (double **, int, double *, double *, int));
  fn_(A, n, x, b, transpose);
}
/* B = A': A has m rows of n entries (read), B n rows of m entries (written),
 * B[i][j] = A[j][i]; B must not share storage with A. */
static inline void mirvo_transpose(double **A, int m, int n, double **B) {
  MIRVO_FETCH_(transpose, void, (double **, int, int, double **));
  fn_(A, m, n, B);
}
/* x = A' b for A of m rows and n columns: x[i] = sum over j of A[j][i] b[j].
 * Reads b[0 .. m - 1], writes x[0 .. n - 1]; m <= 0 sets x to 0.0, n <= 0
 * writes nothing. */
static inline void mirvo_cprod(double **A, double *b, int m, int n, double *x) {
  MIRVO_FETCH_(cprod, void, (double **, double *, int, int, double *));
  fn_(A, b, m, n, x);
}
/* a[0][0] + ... + a[n - 1][n - 1] (is_log 0) or the sum of their natural
 * logarithms (is_log not 0; for a Cholesky factor, half the log
 * determinant of the factored matrix).  Unchecked: a zero or negative
 * diagonal entry gives -Inf or NaN with is_log.  0.0 for n <= 0. */
static inline double mirvo_trace(double **a, int n, int is_log) {
  MIRVO_FETCH_(trace, double, (double **, int, int));
  return fn_(a, n, is_log);
}

/* ---- scalar transforms ---- */
/* The distance from x to the nearest even integer: x reflected at 0 and 1
 * into [0, 1] (fold(1.3) = 0.7, fold(-0.3) = 0.3, fold(2) = 0).  In [0, 1]
 * for every finite x, the parity of the integer part taken exactly at any
 * magnitude; NaN for an infinite or NaN x. */
static inline double mirvo_fold(double x) {
  MIRVO_FETCH_(fold, double, (double));
  return fn_(x);
}
/* The fractional part with the sign of x, x - trunc(x), in (-1, 1) for
 * finite x (fracf(-2.75) = -0.75); NaN for an infinite or NaN x. */
static inline double mirvo_fracf(double x) {
  MIRVO_FETCH_(fracf, double, (double));
  return fn_(x);
}
/* log(exp(lx) + exp(ly)) with the larger argument factored out, so that
 * nothing overflows (logadd(800, 800) = 800 + log 2).  One argument -Inf
 * gives the other; two infinities of the same sign give that infinity
 * (logadd(-Inf, -Inf) = -Inf, the log of 0 + 0); a NaN argument gives
 * NaN. */
static inline double mirvo_logadd(double lx, double ly) {
  MIRVO_FETCH_(logadd, double, (double, double));
  return fn_(lx, ly);
}
/* The logistic function 1 / (exp(-x) + 1), in [0, 1]: 0 and 1 where the
 * exponential overflows or underflows, never NaN for a number. */
static inline double mirvo_sigmoid(double x) {
  MIRVO_FETCH_(sigmoid, double, (double));
  return fn_(x);
}
/* 2 / (exp(-x) + 1) - 1 = tanh(x / 2), in [-1, 1], limits as mirvo_sigmoid. */
static inline double mirvo_sigmoid2(double x) {
  MIRVO_FETCH_(sigmoid2, double, (double));
  return fn_(x);
}
/* The real roots of a t^2 + b t + c = 0: with s = sqrt(b^2 - 4ac), the plus
 * root (s - b) / (2a) (the larger for a > 0) and the minus root
 * (-b - s) / (2a).  code 0 writes x[0] = plus root, code 1 x[0] = minus
 * root, any other code both, x[0] plus and x[1] minus (x needs room for two
 * then).  A negative discriminant prints "Negative discriminant, complex
 * solutions" on the R console and writes nothing.  a = 0 and a NaN
 * discriminant are not special: the roots are what IEEE division gives. */
static inline void mirvo_quadsolve(double a, double b, double c, double *x, int code) {
  MIRVO_FETCH_(quadsolve, void, (double, double, double, double *, int));
  fn_(a, b, c, x, code);
}

/* ---- random draws and the extended gamma family ---- */
/* Partial Fisher-Yates shuffle of seq[0 .. n - 1] in place: for each
 * position i in 0 .. size - 1, one uniform picks j in i .. n - 1 and
 * seq[i], seq[j] are exchanged.  Afterwards seq[0 .. size - 1] is a
 * uniformly random ordered selection without replacement of the entries
 * held before, the other positions hold the rest.  Draws min(size, n)
 * uniforms: a size above n shuffles all n positions, size <= 0 or n <= 0
 * draws nothing and touches nothing. */
static inline void mirvo_rperm(int size, int *seq, int n) {
  MIRVO_FETCH_(rperm, void, (int, int *, int));
  fn_(size, seq, n);
}
/* An index i in 0 .. n - 1 drawn with probability proportional to prob[i]
 * (islog 0: finite non-negative weights) or to exp(prob[i]) (islog not 0,
 * scaled by the largest so that nothing overflows).  One uniform u times
 * the total is drawn and the first i whose running sum exceeds it is
 * returned, so a weight of 0 is never returned.  Without a draw: 0 when the
 * weights sum to exactly 0 or n <= 0.  Degenerate weights, after the draw:
 * n - 1 for a negative total or an infinite weight (the scan finds no
 * stopping point), 0 when the total is NaN (a NaN weight; with islog also
 * a log-weight +Inf, or every log-weight -Inf).  Reads prob[0 .. n - 1]
 * only and allocates nothing, whatever n. */
static inline int mirvo_rdisc(int n, double *prob, int islog) {
  MIRVO_FETCH_(rdisc, int, (int, double *, int));
  return fn_(n, prob, islog);
}
/* A Dirichlet(shape[0], ..., shape[k - 1]) draw into x[0 .. k - 1]: k gamma
 * variates of shape shape[i] and scale 1, drawn in index order, divided by
 * their sum.  When every variate is 0 the result is (1, 0, ..., 0).
 * Shapes are not checked (an invalid one gives what R's rgamma gives,
 * NaN).  k <= 0 draws nothing and writes nothing. */
static inline void mirvo_r_simple_dirichlet(double *x, int k, double *shape) {
  MIRVO_FETCH_(r_simple_dirichlet, void, (double *, int, double *));
  fn_(x, k, shape);
}
/* The extended gamma distribution: Y = scale log(1 + G) with G gamma of the
 * given shape and scale 1 (shape > 0, scale > 0; parameters are not
 * checked, and an invalid one gives what R's functions give, NaN).
 * mirvo_rexgam draws Y with one gamma variate. */
static inline double mirvo_rexgam(double shape, double scale) {
  MIRVO_FETCH_(rexgam, double, (double, double));
  return fn_(shape, scale);
}
/* The quantile of Y at probability p: scale log(1 + qgamma(p, shape)).
 * Draws nothing. */
static inline double mirvo_qexgam(double p, double shape, double scale) {
  MIRVO_FETCH_(qexgam, double, (double, double, double));
  return fn_(p, shape, scale);
}
/* P(Y <= x) = pgamma(expm1(x / scale), shape): 0 for x <= 0.  Draws
 * nothing. */
static inline double mirvo_pexgam(double x, double shape, double scale) {
  MIRVO_FETCH_(pexgam, double, (double, double, double));
  return fn_(x, shape, scale);
}
/* The log density of Y at x: x / scale - log(scale) + the gamma log density
 * at expm1(x / scale); -Inf for x < 0.  Draws nothing. */
static inline double mirvo_ldexgam(double x, double shape, double scale) {
  MIRVO_FETCH_(ldexgam, double, (double, double, double));
  return fn_(x, shape, scale);
}

/* ---- numerical integration ---- */
/* Composite Simpson rule on the 2n + 1 samples f[0 .. 2n] spaced h apart
 * (n is the number of pairs of panels, not of samples): (h / 3) (f[0] +
 * 4 f[1] + 2 f[2] + ... + 4 f[2n - 1] + f[2n]).  f must hold 2n + 1
 * values.  n = 0 gives 0 (f[0] read, so a non-finite f[0] gives NaN).
 * n < 0 raises the R error "int_simp: 'n' must be at least 0, not <n>". */
static inline double mirvo_int_simp(double *f, double h, int n) {
  MIRVO_FETCH_(int_simp, double, (double *, double, int));
  return fn_(f, h, n);
}
/* The setting mirvo_int_trape reads: len samples spaced incr apart.  Kept
 * until set again, for every caller in the process. */
static inline void mirvo_set_trape_grid(int len, double incr) {
  MIRVO_FETCH_(set_trape_grid, void, (int, double));
  fn_(len, incr);
}
/* Trapezoid rule on the len samples f[0 .. len - 1] of the last
 * mirvo_set_trape_grid(len, incr): (f[0] + ... + f[len - 1] - (f[0] +
 * f[len - 1]) / 2) incr.  len = 1 gives 0.  len < 1, also before any
 * setting, raises the R error "int_trape: 'grid_len' must be at least 1,
 * not <len> (set the grid first)". */
static inline double mirvo_int_trape(double *f) {
  MIRVO_FETCH_(int_trape, double, (double *));
  return fn_(f);
}
/* The setting mirvo_int_romberg reads: its depth K = order and a table of
 * powers of two, twopow[i] = 2^i for i = 0 .. order (at least order + 1
 * entries).  The table stays the caller's and must stay alive while it is
 * set; mirvo_set_romberg(0, NULL) forgets it. */
static inline void mirvo_set_romberg(int order, int *twopow) {
  MIRVO_FETCH_(set_romberg, void, (int, int *));
  fn_(order, twopow);
}
/* Romberg integration over an interval of length 1 of the 2^K + 1 samples
 * f[0 .. 2^K] taken at i / 2^K, K the order last set with
 * mirvo_set_romberg; multiply by L for samples spanning a length L.
 * Trapezoid estimates with 1, 2, ..., 2^K panels, extrapolated in place to
 * R(K, K): K = 0 is the one-panel trapezoid (f[0] + f[1]) / 2, K = 1
 * Simpson's rule, K = 2 Boole's rule (exact for degree 5).  Allocates
 * nothing.  Raises an R error naming the setting instead of reading out of
 * bounds: "int_romberg: 'order' must be between 0 and 30, not <K>",
 * "int_romberg: 'twopow' is not set" and "int_romberg: 'twopow[<i>]' must
 * be <2^i>, not <twopow[i]>". */
static inline double mirvo_int_romberg(double *f) {
  MIRVO_FETCH_(int_romberg, double, (double *));
  return fn_(f);
}

/* ---- console printing ---- */
/* Console printing through Rprintf; the label a is printed with "%s" (never
 * used as a format), a NULL label as an empty one.
 * mirvo_Rprintvec: the label, then each of x[0 .. len - 1] as "%g " on the
 * same line, then "\n" (len <= 0: the label and the newline). */
static inline void mirvo_Rprintvec(char *a, double *x, int len) {
  MIRVO_FETCH_(Rprintvec, void, (char *, double *, int));
  fn_(a, x, len);
}
/* As mirvo_Rprintvec with ints, each as "%d ". */
static inline void mirvo_Rprintveci(char *a, int *x, int len) {
  MIRVO_FETCH_(Rprintveci, void, (char *, int *, int));
  fn_(a, x, len);
}
/* The label and " :" on a line of its own, then the d1 x d2 matrix m one
 * row a line (iscol 0) or one column a line (iscol not 0, the transpose),
 * each value as "%7.3g " and each line ended by "\n". */
static inline void mirvo_Rprintmat(char *a, double **m, int d1, int d2, int iscol) {
  MIRVO_FETCH_(Rprintmat, void, (char *, double **, int, int, int));
  fn_(a, m, d1, d2, iscol);
}
/* As mirvo_Rprintmat with int rows, each value followed by a tab ("%d\t"). */
static inline void mirvo_Rprintmati(char *a, int **m, int d1, int d2, int iscol) {
  MIRVO_FETCH_(Rprintmati, void, (char *, int **, int, int, int));
  fn_(a, m, d1, d2, iscol);
}

#undef MIRVO_FETCH_

#ifdef __cplusplus
}
#endif

#endif
