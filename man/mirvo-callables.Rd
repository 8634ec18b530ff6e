\name{mirvo-callables}
\alias{mirvo-callables}
\title{Calling mirvo's Numeric Utility Library from Other Packages}
\description{
  mirvo registers its numeric utility routines with
  \code{R_RegisterCCallable}, so that the compiled code of another package
  can call them: vector reductions, zero-filled arrays, an upper Cholesky
  factor with its solves and products, scalar transforms, random draws,
  quadrature rules and console printing.
}
\details{
  In the other package's \file{DESCRIPTION} add \samp{LinkingTo: mirvo} and
  \samp{Imports: mirvo} (mirvo's namespace must be loaded before the first
  call), and in its C or C++ source include the header:
\preformatted{
#include <mirvo.h>

SEXP my_solve(SEXP a, SEXP b)
{
    int p = Rf_nrows(a);
    double **A = (double **) R_alloc(p, sizeof(double *));
    for (int i = 0; i < p; i++) {
        A[i] = (double *) R_alloc(p, sizeof(double));
        for (int j = 0; j < p; j++) A[i][j] = REAL(a)[i + j * p];
    }
    mirvo_chfact(A, p);                /* A = U'U, U in the upper triangle */
    SEXP x = PROTECT(Rf_allocVector(REALSXP, p));
    double *z = (double *) R_alloc(p, sizeof(double));
    mirvo_Usolve(A, p, REAL(b), z, 1);  /* U'z = b */
    mirvo_Usolve(A, p, z, REAL(x), 0);  /* U x = z */
    UNPROTECT(1);
    return x;
}
}
  Every routine \code{name} is wrapped by an inline function
  \code{mirvo_name} with the same arguments, which looks the routine up
  once with \code{R_GetCCallable("mirvo", "name")}; nothing is linked
  against mirvo's shared library.

  Matrices are arrays of row pointers (\code{A[i][j]} is row i, column j),
  as made by \code{mirvo_setmem(2, nrow, ncol)} and released by
  \code{mirvo_freemem(2, A, nrow)}.  \code{mirvo_setmem} returns
  \code{NULL} when memory runs out or an extent is negative, having
  released whatever it had made.

  \code{mirvo_chfact} raises the R error
  \dQuote{A[i][i] is negative, quitting} on a negative pivot;
  \code{mirvo_chfact_try} returns 0 on success or \code{i + 1} for the
  failing row \code{i} and raises nothing.

  The random routines draw from R's generator but never fetch or store its
  state: bracket them with \code{GetRNGstate()} and \code{PutRNGstate()}.
  \code{mirvo_rdisc(n, prob, islog)} returns 0 without drawing when the
  weights sum to exactly 0, and \code{n - 1} when its scan finds no
  stopping point (a negative total, infinite or NaN weights).

  \code{mirvo_fold} returns a value in [0, 1] for every finite argument and
  \code{NaN} otherwise.  The trapezoid and Romberg rules read settings made
  with \code{mirvo_set_trape_grid(len, incr)} and
  \code{mirvo_set_romberg(order, twopow)}; \code{mirvo_int_romberg} raises
  an R error when \code{order} is outside 0 to 30 or \code{twopow} is not
  set.
}
\examples{
## The header that LinkingTo: mirvo makes available
hdr <- system.file("include", "mirvo.h", package = "mirvo")
file.exists(hdr)
}
\keyword{programming}
