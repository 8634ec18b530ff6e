// A C++ client of mirvo's utility library, compiled against the installed
// header only: every routine is reached through R_GetCCallable.
#include <R.h>
#include <Rinternals.h>
#include <mirvo.h>

// Row pointers over a copy of the column-major matrix a; R_alloc memory is
// reclaimed by R, also when a call below raises an error.
static double **rows_of(SEXP a, int p) {
  double **A = reinterpret_cast<double **>(R_alloc(p, sizeof(double *)));
  for (int i = 0; i < p; i++) {
    A[i] = reinterpret_cast<double *>(R_alloc(p, sizeof(double)));
    for (int j = 0; j < p; j++) A[i][j] = REAL(a)[i + j * p];
  }
  return A;
}

static SEXP matrix_of(double **A, int p) {
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  for (int i = 0; i < p; i++)
    for (int j = 0; j < p; j++) REAL(out)[i + j * p] = A[i][j];
  UNPROTECT(1);
  return out;
}

extern "C" {

SEXP client_chfact(SEXP a) {
  int p = Rf_nrows(a);
  double **A = rows_of(a, p);
  mirvo_chfact(A, p);
  return matrix_of(A, p);
}

SEXP client_chfact_try(SEXP a) {
  int p = Rf_nrows(a);
  return Rf_ScalarInteger(mirvo_chfact_try(rows_of(a, p), p));
}

// Solves a x = b through the factor: U' z = b, then U x = z.
SEXP client_solve(SEXP a, SEXP b) {
  int p = Rf_nrows(a);
  double **A = rows_of(a, p);
  mirvo_chfact(A, p);
  SEXP x = PROTECT(Rf_allocVector(REALSXP, p));
  double *z = reinterpret_cast<double *>(R_alloc(p, sizeof(double)));
  mirvo_Usolve(A, p, REAL(b), z, 1);
  mirvo_Usolve(A, p, z, REAL(x), 0);
  UNPROTECT(1);
  return x;
}

SEXP client_rdisc(SEXP prob, SEXP islog) {
  GetRNGstate();
  int k = mirvo_rdisc(Rf_length(prob), REAL(prob), Rf_asInteger(islog));
  PutRNGstate();
  return Rf_ScalarInteger(k);
}

// Makes, fills and releases a 3 x 2 array through the variadic routines.
SEXP client_setmem() {
  double **m = static_cast<double **>(mirvo_setmem(2, 3, 2));
  if (m == nullptr) Rf_error("out of memory");
  double zeros = 0;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 2; j++) {
      zeros += (m[i][j] == 0.0);
      m[i][j] = i + 10 * j;
    }
  double t = mirvo_sum(m[2], 2);
  mirvo_freemem(2, m, 3);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = zeros;
  REAL(out)[1] = t;
  UNPROTECT(1);
  return out;
}

// The extrema of x: f_max, f_min and fwhich_min.
SEXP client_extrema(SEXP x) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  const int n = Rf_length(x);
  REAL(out)[0] = mirvo_f_max(REAL(x), n);
  REAL(out)[1] = mirvo_f_min(REAL(x), n);
  REAL(out)[2] = mirvo_fwhich_min(REAL(x), n);
  UNPROTECT(1);
  return out;
}

SEXP client_logadd(SEXP lx, SEXP ly) {
  return Rf_ScalarReal(mirvo_logadd(Rf_asReal(lx), Rf_asReal(ly)));
}

// Simpson's rule on f with n pairs of panels of width h.
SEXP client_simp(SEXP f, SEXP h, SEXP n) {
  return Rf_ScalarReal(mirvo_int_simp(REAL(f), Rf_asReal(h), Rf_asInteger(n)));
}

// The trapezoid rule on f with len samples spaced incr apart.
SEXP client_trape(SEXP f, SEXP len, SEXP incr) {
  mirvo_set_trape_grid(Rf_asInteger(len), Rf_asReal(incr));
  return Rf_ScalarReal(mirvo_int_trape(REAL(f)));
}

// Romberg on f with the caller's table of powers of two.
SEXP client_romberg(SEXP f, SEXP order, SEXP twopow) {
  mirvo_set_romberg(Rf_asInteger(order), INTEGER(twopow));
  double v = mirvo_int_romberg(REAL(f));
  mirvo_set_romberg(0, nullptr);  // the table is R's: forget it
  return Rf_ScalarReal(v);
}

}  // extern "C"
