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

  A pointer passed with a length \code{n} must point to at least \code{n}
  elements, and a matrix of order \code{n} must have \code{n} rows of
  \code{n} entries: a C pointer does not carry its length, so these are
  the caller's to keep.  What can be checked is checked, with these
  results:
  \itemize{
    \item A length of zero or less reads nothing: the sums give 0,
      \code{mirvo_f_max} gives \code{-Inf}, \code{mirvo_f_min}
      \code{Inf} and \code{mirvo_fwhich_min} -1.

    \item \code{mirvo_f_max}, \code{mirvo_f_min} and
      \code{mirvo_fwhich_min} skip a \code{NaN} after the first element;
      a \code{NaN} first element is the result (index 0), so
      \code{mirvo_fwhich_min} gives 0 for an all-\code{NaN} vector.

    \item \code{mirvo_int_simp(f, h, n)} is Simpson's rule with \code{n}
      pairs of panels: it reads the \code{2n + 1} samples \code{f[0]} to
      \code{f[2n]}.

    \item \code{mirvo_chfact_try(A, p)} returns 0 on success (also for
      \code{p <= 0}), \code{i + 1} when the pivot of row \code{i}
      (counted from 0) is not a positive finite number (negative, zero,
      \code{NaN} or \code{Inf}), and -1 when \code{A} is \code{NULL}
      with \code{p > 0}; it raises nothing.  After a failure
      \code{A[i][i]} holds the failed pivot, the rows before \code{i}
      their part of the factor, and the later rows what they held.  A zero
      pivot fails because the rest of its row would be divided by it: the
      matrix is singular, not positive definite.

    \item \code{mirvo_chfact} raises an R error for a failed pivot:
      \dQuote{A[i][i] is negative, quitting},
      \dQuote{A[i][i] is zero, quitting},
      \dQuote{A[i][i] is NaN, quitting} or
      \dQuote{A[i][i] is infinite, quitting}, and
      \dQuote{chfact: 'A' is a null pointer} for a null matrix.

    \item \code{mirvo_logadd(lx, ly)} is \code{log(exp(lx) + exp(ly))};
      two infinities of the same sign give that infinity, so
      \code{mirvo_logadd(-Inf, -Inf)} is \code{-Inf}.

    \item \code{mirvo_rdisc(n, prob, islog)} returns 0 without drawing
      when \code{n <= 0} or the weights sum to exactly 0; after its one
      draw, \code{n - 1} when its scan finds no stopping point (a negative
      total or an infinite weight) and 0 when the total is \code{NaN} (a
      \code{NaN} weight, or log-weights that are all \code{-Inf} or
      include \code{Inf}).  It reads \code{prob[0]} to \code{prob[n - 1]}
      only and allocates nothing.

    \item \code{mirvo_rperm(size, seq, n)} shuffles \code{min(size, n)}
      positions, one uniform each; \code{mirvo_r_simple_dirichlet} with
      \code{k <= 0} draws and writes nothing.

    \item \code{mirvo_fold} returns a value in [0, 1] for every finite
      argument and \code{NaN} otherwise.

    \item The trapezoid and Romberg rules read settings made with
      \code{mirvo_set_trape_grid(len, incr)} and
      \code{mirvo_set_romberg(order, twopow)}, where \code{twopow} holds
      \code{2^i} for \code{i} in 0 to \code{order} and stays the
      caller's.  Instead of reading out of bounds the rules raise an R
      error that names the setting: \code{mirvo_int_trape} when
      \code{len < 1} (so also before any setting), \code{mirvo_int_romberg}
      when \code{order} is outside 0 to 30, \code{twopow} is not set or
      an entry is not the power of two it should be, and
      \code{mirvo_int_simp} when \code{n < 0}.

    \item A \code{NULL} label prints as an empty one in the
      \code{mirvo_Rprint*} routines.
  }

  The random routines draw from R's generator but never fetch or store its
  state: bracket them with \code{GetRNGstate()} and \code{PutRNGstate()}.

  The header, \file{mirvo.h}, gives each routine's preconditions and
  results next to its declaration.
}
\examples{
## The header that LinkingTo: mirvo makes available
hdr <- system.file("include", "mirvo.h", package = "mirvo")
file.exists(hdr)
}
\keyword{programming}
