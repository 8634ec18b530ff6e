# Validated wrappers of the compiled entries.

#' Quantile curves from stored draws
#'
#' Turns stored draws of the bandwidth pair and of the whitened node
#' coefficients into the two quantile curves \eqn{q_0} and \eqn{q_1} of every
#' draw, on the probability grid. Draws whose curves are not finite (a
#' \code{b2} or \code{xi} too extreme) are refused with an error.
#'
#' @param b2 bandwidth pairs: a 2 x ndraw matrix, or a vector of length
#'   2 * ndraw holding the pairs one after the other (inverse squared
#'   bandwidths in the p and a directions, non-negative).
#' @param xi whitened node coefficients: an nnode x ndraw matrix, or a vector
#'   of length nnode * ndraw, one draw after the other.
#' @param pnodes,anodes coordinates of the nnode nodes of the latent surface
#'   (nnode may be 0, which gives identity curves), in the unit square.
#' @param ngrid number of points of the probability grid, at least 2.
#' @return A list of class \code{"mirvo_curves"} with \code{p}, the probability
#'   grid (0, then steps of 1/(ngrid - 1) added one after the other), and
#'   \code{q0}, \code{q1}, ngrid x ndraw matrices: column m holds the curve of
#'   draw m at the points of \code{p}. Each curve runs from exactly 0 to
#'   exactly 1.
#' @examples
#' nodes <- expand.grid(p = c(0, 0.5, 1), a = c(0, 1))
#' draws <- cbind(c(1, 1), c(5, 2))
#' xi <- cbind(rep(0, 6), c(1, -1, 0.5, 0, 0, 2))
#' cv <- quantile_curves(draws, xi, nodes$p, nodes$a, ngrid = 11)
#' cv$q0[, 1]          # all-zero coefficients: the identity curve
#' matplot(cv$p, cbind(cv$q0, cv$q1), type = "l", xlab = "p", ylab = "q(p)")
#' @export
quantile_curves <- function(b2, xi, pnodes, anodes, ngrid = 101L) {
  check_nodes(pnodes, anodes)
  nnode <- length(pnodes)
  ngrid <- check_count(ngrid, "ngrid", 2)
  check_numeric(b2, "b2")
  if (is.matrix(b2) && nrow(b2) != 2L)
    stop("'b2' must be a matrix with 2 rows (one column per draw)", call. = FALSE)
  if (length(b2) %% 2L != 0L)
    stop("'b2' must have an even length (two values per draw)", call. = FALSE)
  if (any(b2 < 0))
    stop("'b2' must be non-negative", call. = FALSE)
  ndraw <- length(b2) %/% 2L
  check_numeric(xi, "xi")
  if (is.matrix(xi) && (nrow(xi) != nnode || ncol(xi) != ndraw))
    stop(sprintf("'xi' must be a %d x %d matrix (nnode x ndraw)", nnode, ndraw),
         call. = FALSE)
  if (length(xi) != nnode * ndraw)
    stop(sprintf("'xi' must have length %d (nnode * ndraw), not %d",
                 nnode * ndraw, length(xi)), call. = FALSE)
  check_size(2 * ngrid * ndraw, "ngrid * ndraw")
  out <- .Call(C_mirvo_curves, as.double(pnodes), as.double(anodes), ngrid,
               as.double(b2), as.double(xi))
  if (!all_finite(out)) {
    bad <- which(colSums(!is.finite(matrix(out, 2L * ngrid, ndraw))) > 0)
    stop(sprintf(paste0("the curves of %d draw(s) are not finite (the first: draw %d, ",
                        "b2 = (%g, %g)): 'b2' or 'xi' is too extreme"),
                 length(bad), bad[1L], b2[2L * bad[1L] - 1L], b2[2L * bad[1L]]),
         call. = FALSE)
  }
  dim(out) <- c(ngrid, 2L, ndraw)
  structure(list(p = probability_grid(ngrid),
                 q0 = matrix(out[, 1L, ], ngrid, ndraw),
                 q1 = matrix(out[, 2L, ], ngrid, ndraw)),
            class = "mirvo_curves")
}

#' @export
print.mirvo_curves <- function(x, ...) {
  warn_unused(..., fun = "print")
  cat(sprintf("Quantile curves of %d draw(s) on a grid of %d points\n",
              ncol(x$q0), length(x$p)))
  invisible(x)
}

#' Group responses by covariate row
#'
#' Puts rows of a covariate matrix that are identical into one observation
#' with several responses, in the layout the sampler expects: the rows of one
#' observation are consecutive, its responses sorted in increasing order, the
#' observations in order of first appearance. Rows are compared exactly, by
#' value (0 and -0 are the same value).
#'
#' @param x numeric matrix (or vector, one covariate) with one row per
#'   response.
#' @param y numeric vector of responses, one per row of \code{x}.
#' @return A list with \code{x} (the rows of \code{x} in grouped order),
#'   \code{y} (the responses in the same order), \code{nrep} (the number of
#'   responses of each observation), \code{order} (the row of the input behind
#'   each output row) and \code{obs} (the observation of each input row).
#' @examples
#' g <- group_responses(cbind(c(1, 2, 1, 3, 2)), c(5, 4, 3, 2, 1))
#' g$nrep   # 2 2 1
#' g$y      # 3 5 1 4 2
#' @export
group_responses <- function(x, y) {
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !is.numeric(x))
    stop("'x' must be a numeric matrix", call. = FALSE)
  check_numeric(y, "y", nrow(x))
  if (!all_finite(x))
    stop("'x' must contain only finite values", call. = FALSE)
  grp <- group_rows(x)
  ord <- order(grp$obs, y, method = "radix")
  list(x = x[ord, , drop = FALSE], y = as.double(y[ord]), nrep = grp$nrep,
       order = ord, obs = grp$obs)
}

# Checks shared by run_sampler() and evaluate_state(); returns the pieces the
# compiled entries need.
check_state <- function(x, y, nrep, pnodes, anodes, ngrid, hpar, theta, b2,
                        omega, proj) {
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !is.numeric(x))
    stop("'x' must be a numeric matrix with one row per response", call. = FALSE)
  if (!all_finite(x))
    stop("'x' must contain only finite values", call. = FALSE)
  nvar <- ncol(x)
  if (nvar < 1L) stop("'x' must have at least one column (nvar >= 1)", call. = FALSE)
  check_numeric(y, "y", nrow(x))
  if (!is.numeric(nrep) || any(!is.finite(nrep)) || any(nrep != round(nrep)))
    stop("'nrep' must be a vector of integers", call. = FALSE)
  if (length(nrep) < 2L)
    stop("'nrep' must have length >= 2 (nobs >= 2 observations)", call. = FALSE)
  if (any(nrep < 1))
    stop("every 'nrep' must be >= 1: an observation needs at least one response",
         call. = FALSE)
  if (sum(nrep) != length(y))
    stop(sprintf("sum(nrep) (%.0f) must equal length(y) and nrow(x) (%d)",
                 sum(nrep), length(y)), call. = FALSE)
  nrep <- as.integer(nrep)
  nobs <- length(nrep)
  obs <- rep.int(seq_len(nobs), nrep)
  same <- obs[-1L] == obs[-length(obs)]
  if (any(diff(y)[same] < 0))
    stop("'y' must be nondecreasing within each observation (group_responses() sorts them)",
         call. = FALSE)
  first <- c(1L, cumsum(nrep)[-nobs] + 1L)
  i <- which(same)
  n <- nrow(x)
  for (j in seq_len(nvar))
    if (length(i) && any(x[(j - 1) * n + i] != x[(j - 1) * n + i + 1L]))
      stop("rows of 'x' must be identical within each observation", call. = FALSE)
  check_nodes(pnodes, anodes)
  nnode <- length(pnodes)
  if (nnode < 1L) stop("'pnodes' must hold at least one node (nnode >= 1)", call. = FALSE)
  ngrid <- check_count(ngrid, "ngrid", 2)
  check_numeric(hpar, "hpar", 8L + nvar)
  pos <- c(1:6, 8L + nvar)
  if (any(hpar[pos] <= 0))
    stop(sprintf("'hpar' entries %s (degrees of freedom, shapes and scales) must be > 0",
                 paste(pos, collapse = ", ")), call. = FALSE)
  check_numeric(theta, "theta", nvar + 3L)
  if (theta[nvar + 2L] <= 0)
    stop(sprintf("'theta[%d]' (the common scale) must be > 0", nvar + 2L), call. = FALSE)
  if (!is.finite(2e10 * theta[nvar + 2L]))
    stop(sprintf(paste0("'theta[%d]' (the common scale) is too large: the outermost grid ",
                        "quantiles, 1e10 times the scale, overflow"), nvar + 2L),
         call. = FALSE)
  if (!(theta[nvar + 3L] > 0 && theta[nvar + 3L] < 1))
    stop(sprintf(paste0("'theta[%d]' (the correlation rho) must lie strictly inside (0, 1): ",
                        "at 0 or 1 one of the scales sigma0 = sqrt(2 rho) sigma and ",
                        "sigma1 = sqrt(2 (1 - rho)) sigma is zero, the observations at that ",
                        "end of the projection get zero weight, and the starting log ",
                        "posterior is -Inf"), nvar + 3L), call. = FALSE)
  check_numeric(b2, "b2", 2L)
  if (any(b2 <= 0)) stop("'b2' must be positive", call. = FALSE)
  check_numeric(omega, "omega", nnode)
  check_numeric(proj, "proj", nvar)
  raw <- drop(x[first, , drop = FALSE] %*% proj)
  if (!(max(raw) > min(raw)))
    stop("'proj' gives every observation the same projection (zero width): a constant covariate, or a direction orthogonal to the data",
         call. = FALSE)
  list(x = x, y = as.double(y), nrep = nrep, nobs = nobs, nvar = nvar,
       nnode = nnode, ngrid = ngrid)
}

#' Run the posterior sampler
#'
#' Validates its arguments and runs \code{nsweep} sweeps of the compiled
#' Metropolis-within-Gibbs sampler, storing every sweep. This is the low-level
#' interface; \code{\link{mirvo}} builds all of its arguments from a formula.
#' A starting state whose log posterior is not finite (say, responses
#' outside the range of the starting quantile curves) is refused: the chain
#' could not move from it.
#'
#' @param x numeric matrix, one row per response (N rows, nvar >= 1 columns);
#'   rows of one observation are identical and consecutive.
#' @param y numeric vector of the N responses, grouped by observation and
#'   nondecreasing within each (see \code{\link{group_responses}}).
#' @param nrep number of responses of each observation (all >= 1, at least two
#'   observations, summing to N).
#' @param pnodes,anodes coordinates of the nnode >= 1 nodes, in the unit
#'   square.
#' @param ngrid number of points of the probability grid, at least 2.
#' @param nsweep number of sweeps, >= 0.
#' @param hpar hyperparameters, length 8 + nvar: degrees of freedom and scale
#'   of the prior of the node values, shape and scale of the gamma priors of
#'   the two bandwidths, the prior centre of the intercept, the nvar prior
#'   centres of the coefficients, and the prior scale of the intercept,
#'   coefficients and scales. All degrees of freedom, shapes and scales > 0.
#' @param tune proposal scales (5, finite, >= 0): node value, log b2[1],
#'   log b2[2], projection, correlation.
#' @param theta starting intercept, nvar coefficients, common scale (> 0, and
#'   1e10 times it finite) and correlation (strictly inside (0, 1): at 0 or 1
#'   one of the two scales is zero and the observations at that end of the
#'   projection have zero density).
#' @param b2 starting bandwidth pair (2, positive).
#' @param omega starting node values (nnode).
#' @param proj starting projection direction (nvar); the projections of the
#'   observations must not all be equal.
#' @param tune_base proposal scales of the base moves (3, finite, >= 0):
#'   intercept, coefficients, log scales.
#' @param do_rho,do_base run the correlation move and the base moves.
#' @param verbose print the hyperparameters, the starting scores and ten
#'   progress lines, as the raw \code{.C} entry \code{mirvo} does; the
#'   default is silent.
#' @return A list: \code{b2} (2 x nsweep), \code{xi} and \code{omega}
#'   (nnode x nsweep), \code{proj} (nvar x nsweep), \code{px} (2 x nsweep,
#'   rows \code{centre} and \code{width}), \code{theta} ((nvar + 3) x nsweep,
#'   rows \code{mu0}, the covariate names, \code{sigma}, \code{rho}),
#'   \code{loglik}, \code{logpost}, \code{logdetR} (length nsweep),
#'   \code{acpt} (acceptance rates of the moves \code{node}, \code{b2p},
#'   \code{b2a}, \code{proj}, \code{rho}), \code{acpt_base} (\code{mu0},
#'   \code{beta}, \code{sigma}) and \code{state}, the last state (\code{b2},
#'   \code{omega}, \code{proj}, \code{theta}) from which a further run
#'   continues the chain.
#' @examples
#' set.seed(1)
#' xv <- runif(40)
#' g <- group_responses(cbind(x = xv), 1 + 2 * xv + rnorm(40))
#' nodes <- expand.grid(p = c(0, 0.5, 1), a = c(0, 1))
#' out <- run_sampler(g$x, g$y, g$nrep, nodes$p, nodes$a, ngrid = 21,
#'                    nsweep = 50, hpar = c(6, 1, 2, 5, 2, 5, 0, 0, 3),
#'                    tune = c(0.5, 0.5, 0.5, 0.3, 0.1),
#'                    theta = c(1, 2, 0.6, 0.5), b2 = c(10, 10),
#'                    omega = rep(0, 6), proj = 1,
#'                    tune_base = c(0.1, 0.2, 0.1))
#' out$acpt
#' rowMeans(out$theta)
#' @export
run_sampler <- function(x, y, nrep, pnodes, anodes, ngrid, nsweep, hpar, tune,
                        theta, b2, omega, proj, tune_base, do_rho = TRUE,
                        do_base = TRUE, verbose = FALSE) {
  s <- check_state(x, y, nrep, pnodes, anodes, ngrid, hpar, theta, b2, omega, proj)
  nsweep <- check_count(nsweep, "nsweep", 0)
  check_numeric(tune, "tune", 5L)
  if (any(tune < 0)) stop("'tune' must be >= 0", call. = FALSE)
  check_numeric(tune_base, "tune_base", 3L)
  if (any(tune_base < 0)) stop("'tune_base' must be >= 0", call. = FALSE)
  check_flag(do_rho, "do_rho")
  check_flag(do_base, "do_base")
  check_flag(verbose, "verbose")
  nvar <- s$nvar
  nnode <- s$nnode
  check_size(nsweep * max(nnode, nvar + 3), "nsweep")
  ev <- eval_state(s, pnodes, anodes, hpar, theta, b2, omega, proj)
  if (!is.finite(ev$logpost))
    stop(sprintf(paste0("the starting state has log posterior %s%s, and the chain could not ",
                        "move from it: check 'theta', 'b2', 'omega' and 'proj'"),
                 format(ev$logpost),
                 if (identical(ev$loglik, -Inf))
                   " (some responses lie outside the range of the starting quantile curves)"
                 else ""), call. = FALSE)
  first <- c(1L, cumsum(s$nrep)[-s$nobs] + 1L)
  out <- chain_entry(
    s$x[first, , drop = FALSE], s$y, s$nrep, pnodes, anodes, s$ngrid, hpar,
    start = list(theta = theta, b2 = b2, omega = omega, proj = proj),
    control = list(nsweep = nsweep, burn = 0L, thin = 1L, adapt = FALSE,
                   do_rho = do_rho, do_base = do_base, verbose = verbose,
                   tune = stats::setNames(c(tune, tune_base), c(original_moves, original_base_moves)),
                   base = base_code(make_base("clamped_cauchy"))))
  vnames <- colnames(s$x)
  if (is.null(vnames)) vnames <- paste0("beta", seq_len(nvar))
  out <- name_chain_draws(out, vnames)
  c(out[c("b2", "xi", "omega", "proj", "px", "theta", "loglik", "logpost", "logdetR")],
    list(acpt = out$acpt[original_moves], acpt_base = out$acpt[original_base_moves],
         state = out$state))
}

# The moves of the original sampler's scales and rates (tune, acpt) and of
# its base moves (tune_base, acpt_base).
original_moves <- c("node", "b2p", "b2a", "proj", "rho")
original_base_moves <- c("mu0", "beta", "sigma")

# One whole chain through the compiled entry: burn-in with the proposal
# scales adapted in compiled code, then the kept sweeps, thinned as they are
# stored.  x has one row per observation.  `progress`, if a function, is
# called with the number of sweeps done, at most every `report_seconds`.
chain_entry <- function(x, y, nrep, pnodes, anodes, ngrid, hpar, start, control,
                        progress = NULL, report_seconds = 0.5) {
  # (a double matrix as it is: setting its storage mode would copy it whole)
  if (!is.double(x)) storage.mode(x) <- "double"
  storage.mode(control$tune) <- "double"
  control$report_seconds <- as.double(report_seconds)
  start[] <- lapply(start, as.double)
  if (!is.double(y)) y <- as.double(y)
  .Call(C_mirvo_chain, x, y, as.integer(nrep), as.double(pnodes),
        as.double(anodes), as.integer(ngrid), as.double(hpar), start, control, progress)
}

# Row names of a chain's draws, as the compiled parameter layout gives
# them (NA where a covariate's name goes).
name_chain_draws <- function(out, vnames) {
  labels <- .Call(C_mirvo_draw_names, length(vnames))
  for (nm in names(labels)) {
    lab <- labels[[nm]]
    if (is.null(lab)) next
    lab[is.na(lab)] <- vnames
    rownames(out[[nm]]) <- lab
  }
  names(out$state$theta) <- rownames(out$theta)
  out
}

# Log posterior of one state, every derived quantity computed afresh.
evaluate_state <- function(x, y, nrep, pnodes, anodes, ngrid, hpar, theta, b2,
                           omega, proj, base = make_base("clamped_cauchy")) {
  s <- check_state(x, y, nrep, pnodes, anodes, ngrid, hpar, theta, b2, omega, proj)
  eval_state(s, pnodes, anodes, hpar, theta, b2, omega, proj, base)
}

# The compiled evaluation of one state on data `s` already checked.
eval_state <- function(s, pnodes, anodes, hpar, theta, b2, omega, proj,
                       base = make_base("clamped_cauchy")) {
  first <- c(1L, cumsum(s$nrep)[-s$nobs] + 1L)
  x1 <- s$x[first, , drop = FALSE]
  storage.mode(x1) <- "double"
  out <- .Call(C_mirvo_evaluate, x1, s$y, s$nrep, as.double(pnodes), as.double(anodes),
               s$ngrid, as.double(hpar), as.double(theta), as.double(b2),
               as.double(omega), as.double(proj), base_code(base))
  list(loglik = out[1L], logpost = out[2L], logdetR = out[3L],
       centre = out[4L], width = out[5L], xi = out[5L + seq_len(s$nnode)])
}

#' Threads of the likelihood
#'
#' Sets or queries the number of threads the compiled likelihood may use.
#' Results do not depend on it. Threads start where they pay: a loop over
#' the responses gets one thread for every 10,000 of them, up to this
#' number (so threads start at 20,000 responses). The default is every core
#' available to the process, within what a batch scheduler gave its job
#' (\code{SLURM_CPUS_PER_TASK}, \code{NSLOTS}, \code{PBS_NUM_PPN},
#' \code{NCPUS}, \code{LSB_DJOB_NUMPROC}), and two under R CMD check; a
#' chain run as a future in a process of its own uses the cores of its job
#' (see \code{\link{mirvo_cluster}}). With the default, the likelihood also
#' uses no more threads than keep up: where other processes keep cores busy,
#' a team larger than the idle cores would wait for a thread without a core
#' at every step and run slower than one thread, so the team is cut to the
#' size whose threads each do a small test task within twice the time of
#' one thread alone (measured when threads are first wanted, then every 30
#' seconds). A number set here is used as it is.
#' A process forked from the one that loaded the package (the
#' chains of \code{mirvo(cores = )}, \code{parallel::mclapply},
#' \code{future::plan(multicore)}) runs the likelihood on one thread, since
#' OpenMP's threads do not survive a fork.
#'
#' @param n \code{NULL} to query, or a single integer from 1 to the number
#'   of cores available.
#' @return The number of threads now in force.
#' @examples
#' mirvo_threads()
#' @export
mirvo_threads <- function(n = NULL) {
  n <- if (is.null(n)) 0L else check_count(n, "n", 1)
  .Call(C_mirvo_set_threads, n)[1L]
}

# Cores the compiled code may use.
available_cores <- function() .Call(C_mirvo_set_threads, 0L)[2L]
