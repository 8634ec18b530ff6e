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
 * Conventions (see ?`mirvo-callables`):
 * - Matrices are arrays of row pointers, A[i][j] row i, column j, as made by
 *   mirvo_setmem(2, nrow, ncol) and released by mirvo_freemem(2, A, nrow).
 * - A pointer paired with a length n must point to at least n elements,
 *   and a matrix of order n must have n rows of n entries; indices passed
 *   in must lie inside the caller's arrays.  The routines check what can be checked without
 *   knowing an array's length and give the results below for it.
 * - Lengths of zero or less: the sums give 0.0, mirvo_f_max -Inf,
 *   mirvo_f_min +Inf and mirvo_fwhich_min -1, all without reading x.
 * - Random functions draw from R's generator but never fetch or store its
 *   state: bracket them with GetRNGstate()/PutRNGstate().
 * - mirvo_chfact_try returns 0 on success (also for p <= 0), i + 1 when the
 *   pivot of row i (0-based) is not a positive finite number (negative,
 *   zero, NaN or +Inf; A[i][i] then holds that pivot and rows i + 1 on are
 *   untouched), and -1 for a null A with p > 0.  It never raises.
 *   mirvo_chfact raises an R error instead: "A[i][i] is negative,
 *   quitting", "A[i][i] is zero, quitting", "A[i][i] is NaN, quitting",
 *   "A[i][i] is infinite, quitting" or "chfact: 'A' is a null pointer".
 * - mirvo_logadd(lx, ly) is log(exp(lx) + exp(ly)); two infinities of the
 *   same sign give that infinity.
 * - mirvo_rdisc returns 0 without a draw when the weights sum to exactly 0
 *   or n <= 0, and n - 1 when its scan finds no stopping point (negative
 *   total, infinite or NaN weights); it reads prob[0 .. n - 1] only and
 *   allocates nothing.
 * - mirvo_rperm shuffles min(size, n) positions (one uniform each);
 *   mirvo_r_simple_dirichlet with k <= 0 draws and writes nothing.
 * - mirvo_fold returns a value in [0, 1] for every finite input and NaN
 *   otherwise.
 * - mirvo_setmem / mirvo_isetmem return NULL (having released anything
 *   made) when the heap is exhausted or an extent is negative.
 * - int_trape and int_romberg read the library's quadrature settings; set
 *   them with mirvo_set_trape_grid(len, incr) and mirvo_set_romberg(order,
 *   twopow) (twopow[i] = 2^i for i = 0..order, owned by the caller, at
 *   least order + 1 entries, and alive while it is in use).  The rules
 *   raise an R error naming the setting rather than read out of bounds:
 *   mirvo_int_trape for len < 1 (also before any setting), mirvo_int_romberg
 *   for order outside 0..30, a null twopow or an entry that is not 2^i,
 *   mirvo_int_simp for n < 0.
 * - A null label prints as an empty one in the Rprint* routines.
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
static inline double mirvo_sum(double *x, int n) {
  MIRVO_FETCH_(sum, double, (double *, int));
  return fn_(x, n);
}
static inline double mirvo_ss(double *vec, int len) {
  MIRVO_FETCH_(ss, double, (double *, int));
  return fn_(vec, len);
}
static inline double mirvo_sumlog(double *x, int n) {
  MIRVO_FETCH_(sumlog, double, (double *, int));
  return fn_(x, n);
}
static inline double mirvo_norm2(double *vec, int len) {
  MIRVO_FETCH_(norm2, double, (double *, int));
  return fn_(vec, len);
}
static inline double mirvo_inprod(double *v1, double *v2, int d) {
  MIRVO_FETCH_(inprod, double, (double *, double *, int));
  return fn_(v1, v2, d);
}
static inline double mirvo_f_max(double *x, int n) {
  MIRVO_FETCH_(f_max, double, (double *, int));
  return fn_(x, n);
}
static inline double mirvo_f_min(double *x, int n) {
  MIRVO_FETCH_(f_min, double, (double *, int));
  return fn_(x, n);
}
static inline int mirvo_fwhich_min(double *x, int n) {
  MIRVO_FETCH_(fwhich_min, int, (double *, int));
  return fn_(x, n);
}
static inline void mirvo_swap(double *x, int i, int j) {
  MIRVO_FETCH_(swap, void, (double *, int, int));
  fn_(x, i, j);
}

/* ---- multi-dimensional arrays ----
 * Variadic, so reached through a function pointer:
 *   double **A = (double **) mirvo_setmem(2, nrow, ncol);
 *   mirvo_freemem(2, A, nrow);                                           */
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
static inline int mirvo_chfact_try(double **A, int p) {
  MIRVO_FETCH_(chfact_try, int, (double **, int));
  return fn_(A, p);
}
static inline void mirvo_chfact(double **A, int p) {
  MIRVO_FETCH_(chfact, void, (double **, int));
  fn_(A, p);
}
static inline void mirvo_Usolve(double **A, int p, double *b, double *x, int transpose) {
  MIRVO_FETCH_(Usolve, void, (double **, int, double *, double *, int));
  fn_(A, p, b, x, transpose);
}
static inline void mirvo_Uprod(double **A, int n, double *x, double *b, int transpose) {
  MIRVO_FETCH_(Uprod, void, (double **, int, double *, double *, int));
  fn_(A, n, x, b, transpose);
}
static inline void mirvo_transpose(double **A, int m, int n, double **B) {
  MIRVO_FETCH_(transpose, void, (double **, int, int, double **));
  fn_(A, m, n, B);
}
static inline void mirvo_cprod(double **A, double *b, int m, int n, double *x) {
  MIRVO_FETCH_(cprod, void, (double **, double *, int, int, double *));
  fn_(A, b, m, n, x);
}
static inline double mirvo_trace(double **a, int n, int is_log) {
  MIRVO_FETCH_(trace, double, (double **, int, int));
  return fn_(a, n, is_log);
}

/* ---- scalar transforms ---- */
static inline double mirvo_fold(double x) {
  MIRVO_FETCH_(fold, double, (double));
  return fn_(x);
}
static inline double mirvo_fracf(double x) {
  MIRVO_FETCH_(fracf, double, (double));
  return fn_(x);
}
static inline double mirvo_logadd(double lx, double ly) {
  MIRVO_FETCH_(logadd, double, (double, double));
  return fn_(lx, ly);
}
static inline double mirvo_sigmoid(double x) {
  MIRVO_FETCH_(sigmoid, double, (double));
  return fn_(x);
}
static inline double mirvo_sigmoid2(double x) {
  MIRVO_FETCH_(sigmoid2, double, (double));
  return fn_(x);
}
static inline void mirvo_quadsolve(double a, double b, double c, double *x, int code) {
  MIRVO_FETCH_(quadsolve, void, (double, double, double, double *, int));
  fn_(a, b, c, x, code);
}

/* ---- random draws and the extended gamma family ---- */
static inline void mirvo_rperm(int size, int *seq, int n) {
  MIRVO_FETCH_(rperm, void, (int, int *, int));
  fn_(size, seq, n);
}
static inline int mirvo_rdisc(int n, double *prob, int islog) {
  MIRVO_FETCH_(rdisc, int, (int, double *, int));
  return fn_(n, prob, islog);
}
static inline void mirvo_r_simple_dirichlet(double *x, int k, double *shape) {
  MIRVO_FETCH_(r_simple_dirichlet, void, (double *, int, double *));
  fn_(x, k, shape);
}
static inline double mirvo_rexgam(double shape, double scale) {
  MIRVO_FETCH_(rexgam, double, (double, double));
  return fn_(shape, scale);
}
static inline double mirvo_qexgam(double p, double shape, double scale) {
  MIRVO_FETCH_(qexgam, double, (double, double, double));
  return fn_(p, shape, scale);
}
static inline double mirvo_pexgam(double x, double shape, double scale) {
  MIRVO_FETCH_(pexgam, double, (double, double, double));
  return fn_(x, shape, scale);
}
static inline double mirvo_ldexgam(double x, double shape, double scale) {
  MIRVO_FETCH_(ldexgam, double, (double, double, double));
  return fn_(x, shape, scale);
}

/* ---- numerical integration ---- */
static inline double mirvo_int_simp(double *f, double h, int n) {
  MIRVO_FETCH_(int_simp, double, (double *, double, int));
  return fn_(f, h, n);
}
static inline void mirvo_set_trape_grid(int len, double incr) {
  MIRVO_FETCH_(set_trape_grid, void, (int, double));
  fn_(len, incr);
}
static inline double mirvo_int_trape(double *f) {
  MIRVO_FETCH_(int_trape, double, (double *));
  return fn_(f);
}
static inline void mirvo_set_romberg(int order, int *twopow) {
  MIRVO_FETCH_(set_romberg, void, (int, int *));
  fn_(order, twopow);
}
static inline double mirvo_int_romberg(double *f) {
  MIRVO_FETCH_(int_romberg, double, (double *));
  return fn_(f);
}

/* ---- console printing ---- */
static inline void mirvo_Rprintvec(char *a, double *x, int len) {
  MIRVO_FETCH_(Rprintvec, void, (char *, double *, int));
  fn_(a, x, len);
}
static inline void mirvo_Rprintveci(char *a, int *x, int len) {
  MIRVO_FETCH_(Rprintveci, void, (char *, int *, int));
  fn_(a, x, len);
}
static inline void mirvo_Rprintmat(char *a, double **m, int d1, int d2, int iscol) {
  MIRVO_FETCH_(Rprintmat, void, (char *, double **, int, int, int));
  fn_(a, m, d1, d2, iscol);
}
static inline void mirvo_Rprintmati(char *a, int **m, int d1, int d2, int iscol) {
  MIRVO_FETCH_(Rprintmati, void, (char *, int **, int, int, int));
  fn_(a, m, d1, d2, iscol);
}

#undef MIRVO_FETCH_

#ifdef __cplusplus
}
#endif

#endif
