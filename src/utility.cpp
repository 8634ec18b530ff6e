// Numeric utility library: vector reductions, zero-filled arrays of up to
// four dimensions, an upper Cholesky factor with its solves, scalar
// transforms, random draws, quadrature and console printing.
//
// Arithmetic order is part of the contract: every sum starts at 0.0 and adds
// its terms in ascending index order, and products are rounded before they
// are added (the library is built with -ffp-contract=off).
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdlib>
#include <limits>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/Rdynload.h>

#include "utility.h"

namespace {

// ---- array makers --------------------------------------------------------
// One block of n zero-filled items.  A zero extent still gets a real (empty)
// block, so a null result always means the heap said no.
template <class T>
T *block(int n) {
  return static_cast<T *>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(T)));
}

template <class T>
void free2(T **a, int n1) {
  if (a == nullptr) return;
  for (int i = 0; i < n1; i++) std::free(a[i]);
  std::free(a);
}

template <class T>
void free3(T ***a, int n1, int n2) {
  if (a == nullptr) return;
  for (int i = 0; i < n1; i++) free2(a[i], n2);
  std::free(a);
}

template <class T>
void free4(T ****a, int n1, int n2, int n3) {
  if (a == nullptr) return;
  for (int i = 0; i < n1; i++) free3(a[i], n2, n3);
  std::free(a);
}

// Each maker either returns a complete tree or releases everything it made
// and returns null.
template <class T>
T **make2(int n1, int n2) {
  T **a = block<T *>(n1);
  if (a == nullptr) return nullptr;
  for (int i = 0; i < n1; i++) {
    a[i] = block<T>(n2);
    if (a[i] == nullptr) {
      free2(a, i);
      return nullptr;
    }
  }
  return a;
}

template <class T>
T ***make3(int n1, int n2, int n3) {
  T ***a = block<T **>(n1);
  if (a == nullptr) return nullptr;
  for (int i = 0; i < n1; i++) {
    a[i] = make2<T>(n2, n3);
    if (a[i] == nullptr) {
      free3(a, i, n2);
      return nullptr;
    }
  }
  return a;
}

template <class T>
T ****make4(int n1, int n2, int n3, int n4) {
  T ****a = block<T ***>(n1);
  if (a == nullptr) return nullptr;
  for (int i = 0; i < n1; i++) {
    a[i] = make3<T>(n2, n3, n4);
    if (a[i] == nullptr) {
      free4(a, i, n2, n3);
      return nullptr;
    }
  }
  return a;
}

template <class T>
void *make_array(int ndim, va_list ap) {
  if (ndim < 1 || ndim > 4) {
    Rprintf("Cannot set memory for arrays with more than 4 dimensions\n");
    return nullptr;
  }
  int n[4] = {0, 0, 0, 0};
  for (int d = 0; d < ndim; d++) {
    n[d] = va_arg(ap, int);
    // A negative extent can never be met: nothing is made.
    if (n[d] < 0) return nullptr;
  }
  switch (ndim) {
    case 1: return block<T>(n[0]);
    case 2: return make2<T>(n[0], n[1]);
    case 3: return make3<T>(n[0], n[1], n[2]);
    default: return make4<T>(n[0], n[1], n[2], n[3]);
  }
}

template <class T>
void free_array(int ndim, va_list ap) {
  if (ndim < 1 || ndim > 4) {
    Rprintf("Cannot free memory for arrays with more than 4 dimensions\n");
    return;
  }
  void *a = va_arg(ap, void *);
  int n[3] = {0, 0, 0};
  for (int d = 0; d < ndim - 1; d++) n[d] = va_arg(ap, int);
  switch (ndim) {
    case 1: std::free(a); break;
    case 2: free2(static_cast<T **>(a), n[0]); break;
    case 3: free3(static_cast<T ***>(a), n[0], n[1]); break;
    default: free4(static_cast<T ****>(a), n[0], n[1], n[2]); break;
  }
}

// ---- discrete draw ------------------------------------------------------
// Weight i of the discrete draw: prob[i] itself, or exp(prob[i] - probmax).
inline double rdisc_weight(const double *prob, int i, int islog, double probmax) {
  return islog ? std::exp(prob[i] - probmax) : prob[i];
}

// ---- quadrature ---------------------------------------------------------
// The Romberg settings must be in place before the rule reads its samples.
void check_romberg_table(int K) {
  if (K < 0 || K > 30) Rf_error("int_romberg: 'order' must be between 0 and 30, not %d", K);
  if (twopow == nullptr) Rf_error("int_romberg: 'twopow' is not set");
  // The rule indexes the samples through the table: a wrong entry would send
  // it outside f[0 .. 2^K].
  for (int i = 0; i <= K; i++)
    if (twopow[i] != (1 << i))
      Rf_error("int_romberg: 'twopow[%d]' must be %d, not %d", i, 1 << i, twopow[i]);
}

// Setters for callers reaching the library through R_GetCCallable (they
// cannot assign the variables themselves).
void set_trape_grid(int len, double incr) {
  grid_len = len;
  grid_incr = incr;
}

void set_romberg(int K, int *pow2) {
  order = K;
  twopow = pow2;
}

// ---- console printing -----------------------------------------------------
// A null label prints as an empty one.
inline const char *label(const char *a) { return a != nullptr ? a : ""; }

}  // namespace

extern "C" {

// ---- module-level quadrature state ----
int order = 0;
int *twopow = nullptr;
int grid_len = 0;
double grid_incr = 0.0;

// ---- vector reductions ----------------------------------------------------

double sum(double *x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s += x[i];
  return s;
}

double ss(double *vec, int len) {
  double s = 0.0;
  for (int i = 0; i < len; i++) s += vec[i] * vec[i];
  return s;
}

double sumlog(double *x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; i++) s += std::log(x[i]);
  return s;
}

double norm2(double *vec, int len) { return std::sqrt(ss(vec, len)); }

double inprod(double *v1, double *v2, int d) {
  double s = 0.0;
  for (int i = 0; i < d; i++) s += v1[i] * v2[i];
  return s;
}

double f_max(double *x, int n) {
  if (n <= 0) return -std::numeric_limits<double>::infinity();
  double m = x[0];
  for (int i = 1; i < n; i++)
    if (x[i] > m) m = x[i];
  return m;
}

double f_min(double *x, int n) {
  if (n <= 0) return std::numeric_limits<double>::infinity();
  double m = x[0];
  for (int i = 1; i < n; i++)
    if (x[i] < m) m = x[i];
  return m;
}

int fwhich_min(double *x, int n) {
  if (n <= 0) return -1;
  int k = 0;
  double m = x[0];
  for (int i = 1; i < n; i++)
    if (x[i] < m) {
      m = x[i];
      k = i;
    }
  return k;
}

void swap(double *x, int i, int j) {
  const double t = x[i];
  x[i] = x[j];
  x[j] = t;
}

// ---- multi-dimensional arrays --------------------------------------------

void *setmem(int ndim, ...) {
  va_list ap;
  va_start(ap, ndim);
  void *a = make_array<double>(ndim, ap);
  va_end(ap);
  return a;
}

void *isetmem(int ndim, ...) {
  va_list ap;
  va_start(ap, ndim);
  void *a = make_array<int>(ndim, ap);
  va_end(ap);
  return a;
}

void freemem(int ndim, ...) {
  va_list ap;
  va_start(ap, ndim);
  free_array<double>(ndim, ap);
  va_end(ap);
}

void ifreemem(int ndim, ...) {
  va_list ap;
  va_start(ap, ndim);
  free_array<int>(ndim, ap);
  va_end(ap);
}

// ---- triangular linear algebra ----------------------------------------------

int chfact_try(double **A, int p) {
  if (A == nullptr && p > 0) return -1;
  for (int i = 0; i < p; i++) {
    for (int k = 0; k < i; k++) A[i][i] -= A[k][i] * A[k][i];
    // Only a positive finite pivot gives a usable factor: a zero one would
    // divide the rest of the row by zero, and NaN or +Inf spread from here.
    if (!(A[i][i] > 0.0 && A[i][i] < std::numeric_limits<double>::infinity())) return i + 1;
    A[i][i] = std::sqrt(A[i][i]);
    for (int j = i + 1; j < p; j++) {
      for (int k = 0; k < i; k++) A[i][j] -= A[k][i] * A[k][j];
      A[i][j] /= A[i][i];
    }
  }
  return 0;
}

void chfact(double **A, int p) {
  const int status = chfact_try(A, p);
  if (status == 0) return;
  if (status < 0) Rf_error("chfact: 'A' is a null pointer");
  const double pivot = A[status - 1][status - 1];
  if (pivot < 0.0) Rf_error("A[i][i] is negative, quitting");
  if (pivot == 0.0) Rf_error("A[i][i] is zero, quitting");
  if (std::isnan(pivot)) Rf_error("A[i][i] is NaN, quitting");
  Rf_error("A[i][i] is infinite, quitting");
}

void Usolve(double **A, int p, double *b, double *x, int transpose) {
  if (transpose) {
    for (int i = 0; i < p; i++) {
      x[i] = b[i];
      for (int j = 0; j < i; j++) x[i] -= A[j][i] * x[j];
      x[i] /= A[i][i];
    }
  } else {
    for (int i = p - 1; i >= 0; i--) {
      x[i] = b[i];
      for (int j = i + 1; j < p; j++) x[i] -= A[i][j] * x[j];
      x[i] /= A[i][i];
    }
  }
}

void Uprod(double **A, int n, double *x, double *b, int transpose) {
  for (int i = 0; i < n; i++) {
    b[i] = 0.0;
    if (transpose)
      for (int j = 0; j <= i; j++) b[i] += A[j][i] * x[j];
    else
      for (int j = i; j < n; j++) b[i] += A[i][j] * x[j];
  }
}

void transpose(double **A, int m, int n, double **B) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < m; j++) B[i][j] = A[j][i];
}

void cprod(double **A, double *b, int m, int n, double *x) {
  for (int i = 0; i < n; i++) {
    x[i] = 0.0;
    for (int j = 0; j < m; j++) x[i] += A[j][i] * b[j];
  }
}

double trace(double **a, int n, int is_log) {
  double ds = 0.0;
  for (int i = 0; i < n; i++) ds += is_log ? std::log(a[i][i]) : a[i][i];
  return ds;
}

// ---- scalar transforms -----------------------------------------------------

double fold(double x) {
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
  double ix;
  std::modf(x, &ix);
  const double r = std::fabs(x - ix);
  // Parity of the integer part, exact at any magnitude: fmod gives -1, 0 or
  // 1 here, the same answer as the low bit of a two's-complement int.
  return std::fmod(ix, 2.0) != 0.0 ? 1.0 - r : r;
}

double fracf(double x) {
  double ix;
  std::modf(x, &ix);
  return x - ix;
}

double logadd(double lx, double ly) {
  // Both -Inf is log(0 + 0); both +Inf is +Inf.  Their difference would be
  // NaN.
  if (lx == ly && std::isinf(lx)) return lx;
  if (ly > lx) return ly + std::log1p(std::exp(lx - ly));
  return lx + std::log1p(std::exp(ly - lx));
}

double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }

double sigmoid2(double x) { return 2.0 / (std::exp(-x) + 1.0) - 1.0; }

void quadsolve(double a, double b, double c, double *x, int code) {
  const double discr = b * b + ((-4.0 * a) * c);
  if (discr < 0.0) {
    Rprintf("Negative discriminant, complex solutions\n");
    return;
  }
  const double s = std::sqrt(discr);
  const double plus = (s - b) / (a + a);
  const double minus = (-b - s) / (a + a);
  if (code == 0) {
    x[0] = plus;
  } else if (code == 1) {
    x[0] = minus;
  } else {
    x[0] = plus;
    x[1] = minus;
  }
}

// ---- random draws and the extended gamma family ---------------------------

void rperm(int size, int *seq, int n) {
  if (size > n) size = n;
  for (int i = 0; i < size; i++) {
    const double u = Rf_runif(0.0, 1.0);
    int j = static_cast<int>(static_cast<double>(i) +
                             std::floor(static_cast<double>(n - i) * u));
    // A uniform so close to 1 that (n - i) * u rounds up to n - i (possible
    // with a user-supplied generator) still picks a position inside seq.
    if (j > n - 1) j = n - 1;
    const int t = seq[i];
    seq[i] = seq[j];
    seq[j] = t;
  }
}

int rdisc(int n, double *prob, int islog) {
  if (n <= 0) return 0;
  // Two passes over the weights instead of a scratch array of running sums:
  // the total, then the scan, each running sum formed exactly as before, so
  // nothing is allocated and no bound on n is needed.
  const double probmax = islog ? f_max(prob, n) : 0.0;
  double total = 0.0;
  for (int i = 0; i < n; i++)
    total = (i == 0) ? rdisc_weight(prob, 0, islog, probmax)
                     : total + rdisc_weight(prob, i, islog, probmax);
  if (total == 0.0) return 0;
  const double u = Rf_runif(0.0, 1.0) * total;
  double csum = 0.0;
  for (int i = 0; i < n; i++) {
    csum = (i == 0) ? rdisc_weight(prob, 0, islog, probmax)
                    : csum + rdisc_weight(prob, i, islog, probmax);
    if (!(u >= csum)) return i;
  }
  // No stopping point (negative total, infinite or NaN weights).
  return n - 1;
}

void r_simple_dirichlet(double *x, int k, double *shape) {
  if (k <= 0) return;
  for (int i = 0; i < k; i++) x[i] = Rf_rgamma(shape[i], 1.0);
  double xtot = sum(x, k);
  if (xtot == 0.0) {
    x[0] = 1.0;
    xtot = 1.0;
  }
  for (int i = 0; i < k; i++) x[i] = x[i] / xtot;
}

double rexgam(double shape, double scale) {
  const double g = Rf_rgamma(shape, 1.0);
  return scale * std::log(g + 1.0);
}

double qexgam(double p, double shape, double scale) {
  const double q = Rf_qgamma(p, shape, 1.0, 1, 0);
  return scale * std::log(q + 1.0);
}

double pexgam(double x, double shape, double scale) {
  const double z = std::expm1(x / scale);
  return Rf_pgamma(z, shape, 1.0, 1, 0);
}

double ldexgam(double x, double shape, double scale) {
  const double z = std::expm1(x / scale);
  const double lf = Rf_dgamma(z, shape, 1.0, 1);
  return (x / scale - std::log(scale)) + lf;
}

// ---- numerical integration ------------------------------------------------

double int_simp(double *f, double h, int n) {
  if (n < 0) Rf_error("int_simp: 'n' must be at least 0, not %d", n);
  // 2n + 1 samples: indices in a type that holds 2n for every int n.
  const std::ptrdiff_t last = 2 * static_cast<std::ptrdiff_t>(n);
  double sum_even = 0.0, sum_odd = 0.0;
  for (std::ptrdiff_t i = 0; i < last; i += 2) {
    sum_even += f[i];
    sum_odd += f[i + 1];
  }
  return (h / 3.0) * (((f[last] - f[0]) + 2.0 * sum_even) + 4.0 * sum_odd);
}

double int_trape(double *f) {
  const int L = grid_len;
  if (L < 1)
    Rf_error("int_trape: 'grid_len' must be at least 1, not %d (set the grid first)", L);
  double val = 0.0;
  for (int i = 0; i < L; i++) val += f[i];
  return (val - 0.5 * (f[0] + f[L - 1])) * grid_incr;
}

double int_romberg(double *f) {
  // The tableau column is at most 31 doubles and lives on the stack, so it
  // cannot fail to be had; a depth it cannot hold is refused.
  const int K = order;
  check_romberg_table(K);
  double t_seq[31] = {0.0};
  t_seq[0] = 0.5 * (f[0] + f[twopow[K]]);
  double width = 1.0;
  for (int l = 1; l <= K; l++) {
    width = 0.5 * width;
    t_seq[l] = 0.5 * t_seq[l - 1];
    const int step = twopow[K - l];
    for (int k = 0; k < twopow[l - 1]; k++) t_seq[l] += width * f[(2 * k + 1) * step];
  }
  for (int l = 1; l <= K; l++) {
    const double p = static_cast<double>(twopow[l]);
    const double coeff = 1.0 / (p * p - 1.0);
    for (int k = K; k >= l; k--) t_seq[k] = t_seq[k] + coeff * (t_seq[k] - t_seq[k - 1]);
  }
  return t_seq[K];
}

// ---- console printing ---------------------------------------------------------

void Rprintvec(char *a, double *x, int len) {
  Rprintf("%s", label(a));
  for (int i = 0; i < len; i++) Rprintf("%g ", x[i]);
  Rprintf("\n");
}

void Rprintveci(char *a, int *x, int len) {
  Rprintf("%s", label(a));
  for (int i = 0; i < len; i++) Rprintf("%d ", x[i]);
  Rprintf("\n");
}

void Rprintmat(char *a, double **m, int d1, int d2, int iscol) {
  Rprintf("%s :\n", label(a));
  if (iscol) {
    for (int j = 0; j < d2; j++) {
      for (int i = 0; i < d1; i++) Rprintf("%7.3g ", m[i][j]);
      Rprintf("\n");
    }
  } else {
    for (int i = 0; i < d1; i++) {
      for (int j = 0; j < d2; j++) Rprintf("%7.3g ", m[i][j]);
      Rprintf("\n");
    }
  }
}

void Rprintmati(char *a, int **m, int d1, int d2, int iscol) {
  Rprintf("%s :\n", label(a));
  if (iscol) {
    for (int j = 0; j < d2; j++) {
      for (int i = 0; i < d1; i++) Rprintf("%d\t", m[i][j]);
      Rprintf("\n");
    }
  } else {
    for (int i = 0; i < d1; i++) {
      for (int j = 0; j < d2; j++) Rprintf("%d\t", m[i][j]);
      Rprintf("\n");
    }
  }
}

// ---- registration for other packages' compiled code ---------------------------

void mirvo_register_utility_callables(void) {
// The detour through void (*)(void) is the portable way to say the cast of
// a function pointer to R's generic DL_FUNC is intended.
#define MIRVO_REG(name) R_RegisterCCallable("mirvo", #name, (DL_FUNC)(void (*)(void))(name))
  MIRVO_REG(sum);
  MIRVO_REG(ss);
  MIRVO_REG(sumlog);
  MIRVO_REG(norm2);
  MIRVO_REG(inprod);
  MIRVO_REG(f_max);
  MIRVO_REG(f_min);
  MIRVO_REG(fwhich_min);
  MIRVO_REG(swap);
  MIRVO_REG(setmem);
  MIRVO_REG(isetmem);
  MIRVO_REG(freemem);
  MIRVO_REG(ifreemem);
  MIRVO_REG(chfact_try);
  MIRVO_REG(chfact);
  MIRVO_REG(Usolve);
  MIRVO_REG(Uprod);
  MIRVO_REG(transpose);
  MIRVO_REG(cprod);
  MIRVO_REG(trace);
  MIRVO_REG(fold);
  MIRVO_REG(fracf);
  MIRVO_REG(logadd);
  MIRVO_REG(sigmoid);
  MIRVO_REG(sigmoid2);
  MIRVO_REG(quadsolve);
  MIRVO_REG(rperm);
  MIRVO_REG(rdisc);
  MIRVO_REG(r_simple_dirichlet);
  MIRVO_REG(rexgam);
  MIRVO_REG(qexgam);
  MIRVO_REG(pexgam);
  MIRVO_REG(ldexgam);
  MIRVO_REG(int_simp);
  MIRVO_REG(int_trape);
  MIRVO_REG(int_romberg);
  MIRVO_REG(Rprintvec);
  MIRVO_REG(Rprintveci);
  MIRVO_REG(Rprintmat);
  MIRVO_REG(Rprintmati);
  MIRVO_REG(set_trape_grid);
  MIRVO_REG(set_romberg);
#undef MIRVO_REG
}

}  // extern "C"
