/* mirvo numeric utility library.
 *
 * Plain C-linkage functions on vectors, row-pointer matrices and arrays of
 * up to four dimensions, a triangular factorisation with its solves, scalar
 * transforms, random draws, quadrature and console printing.  The model and
 * the sampler use part of it; the rest is offered to other compiled code
 * (see inst/include/mirvo.h for access through R_GetCCallable).
 *
 * Random functions draw from R's generator and never fetch or store its
 * state: callers bracket them with GetRNGstate()/PutRNGstate().
 */
#ifndef MIRVO_UTILITY_H
#define MIRVO_UTILITY_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- vector reductions ---- */
double sum(double *x, int n);
double ss(double *vec, int len);
double sumlog(double *x, int n);
double norm2(double *vec, int len);
double inprod(double *v1, double *v2, int d);
double f_max(double *x, int n);
double f_min(double *x, int n);
int fwhich_min(double *x, int n);
void swap(double *x, int i, int j);

/* ---- multi-dimensional arrays (zero-filled trees of blocks) ----
 * setmem(ndim, n1, ..., nd) / freemem(ndim, a, n1, ..., n(d-1)).
 * A failed allocation releases whatever the call had already made and
 * returns NULL; so does any negative extent (nothing is made).  A zero
 * extent gives an empty level.  A dimension count outside 1..4 prints a
 * message and returns NULL (free: prints and releases nothing). */
void *setmem(int ndim, ...);
void *isetmem(int ndim, ...);
void freemem(int ndim, ...);
void ifreemem(int ndim, ...);

/* ---- triangular linear algebra ---- */
/* chfact_try: in-place upper Cholesky factor A = U'U.  Returns 0 on success,
 * or i + 1 when the pivot of row i is negative (rows before i are already
 * overwritten).  Never prints, never raises. */
int chfact_try(double **A, int p);
/* chfact: as chfact_try, but a negative pivot raises an R error
 * "A[i][i] is negative, quitting". */
void chfact(double **A, int p);
void Usolve(double **A, int p, double *b, double *x, int transpose);
void Uprod(double **A, int n, double *x, double *b, int transpose);
void transpose(double **A, int m, int n, double **B);
void cprod(double **A, double *b, int m, int n, double *x);
double trace(double **a, int n, int is_log);

/* ---- scalar transforms ---- */
/* fold: distance to the nearest even integer, in [0, 1] for every finite x
 * (parity of the integer part taken exactly at any magnitude); NaN for a
 * non-finite x. */
double fold(double x);
double fracf(double x);
double logadd(double lx, double ly);
double sigmoid(double x);
double sigmoid2(double x);
void quadsolve(double a, double b, double c, double *x, int code);

/* ---- random draws and the extended gamma family ---- */
void rperm(int size, int *seq, int n);
/* rdisc: index drawn with probability proportional to prob[i] (or to
 * exp(prob[i]) when islog).  0 without a draw when the weights sum to
 * exactly 0; n - 1 when the scan finds no stopping point (negative total,
 * infinite or NaN weights); 0 for n <= 0.  Scratch space is on the heap for
 * large n; if it cannot be had an R error is raised. */
int rdisc(int n, double *prob, int islog);
void r_simple_dirichlet(double *x, int k, double *shape);
double rexgam(double shape, double scale);
double qexgam(double p, double shape, double scale);
double pexgam(double x, double shape, double scale);
double ldexgam(double x, double shape, double scale);

/* ---- numerical integration ---- */
extern int order;      /* Romberg depth K (0 ... 30) */
extern int *twopow;    /* twopow[i] = 2^i, i = 0 ... order; caller-owned */
extern int grid_len;   /* number of samples for int_trape */
extern double grid_incr; /* sample spacing for int_trape */
double int_simp(double *f, double h, int n);
double int_trape(double *f);
/* int_romberg: raises an R error when order is outside 0..30 or twopow is
 * NULL; its tableau is a fixed local array, so it allocates nothing. */
double int_romberg(double *f);

/* ---- console printing (through Rprintf) ---- */
void Rprintvec(char *a, double *x, int len);
void Rprintveci(char *a, int *x, int len);
void Rprintmat(char *a, double **m, int d1, int d2, int iscol);
void Rprintmati(char *a, int **m, int d1, int d2, int iscol);

/* Registers the functions above with R_RegisterCCallable under the
 * package name "mirvo"; called from the package's init routine. */
void mirvo_register_utility_callables(void);

#ifdef __cplusplus
}
#endif

#endif
