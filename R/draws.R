# The kept draws in the shapes the rest of the package and other packages
# use: coefficient functions at chosen levels, and the sampler's raw
# parameters. Every reader of the draws goes through coef_array() or
# raw_draws(), so a change of the fit object touches only these two.

# Names of coefficient draws: "income[tau=0.9]".
coef_labels <- function(coef, tau) {
  paste0(rep(coef, length(tau)), "[", rep(tau_label(tau), each = length(coef)), "]")
}

# Draws of the coefficient functions at the levels tau as an iterations x
# chains x variables array, the variables named by coef_labels(): every
# coefficient at the first level, then every coefficient at the next.
coef_array <- function(object, tau) {
  if (anyDuplicated(tau))
    stop(sprintf("'tau' has repeated levels (%s): each names its own variables",
                 paste(level_text(unique(tau[duplicated(tau)]), 4L), collapse = ", ")),
         call. = FALSE)
  b <- coef_draws(object, tau)
  ch <- attr(b, "chain")
  ids <- unique(ch)
  niter <- sum(ch == ids[1L])
  arr <- array(NA_real_, c(niter, length(ids), dim(b)[2L] * dim(b)[3L]))
  for (k in seq_along(ids))
    arr[, k, ] <- matrix(b[ch == ids[k], , , drop = FALSE], niter)
  dimnames(arr) <- list(NULL, NULL, coef_labels(dimnames(b)[[2L]], tau))
  arr
}

# The raw parameters of every kept draw, one draws x parameters matrix per
# chain, on the sampler's internal (standardised) scale: mu0, beta[name] for
# each covariate, the scale and correlation rows of theta (and whatever
# further rows it carries), b2p and b2a, the node values (omega[j] when
# stored, else the whitened xi[j]), proj[name], any other stored per-draw
# quantity, then loglik (on the response's scale, as log_lik() gives it) and
# logpost.
raw_draws <- function(object) {
  vn <- colnames(object$x)
  nvar <- length(vn)
  lapply(object$draws, function(d) {
    th <- d$theta
    tn <- rownames(th)
    if (is.null(tn)) tn <- paste0("theta[", seq_len(nrow(th)), "]")
    tn[1L] <- "mu0"
    tn[1L + seq_len(nvar)] <- sprintf("beta[%s]", vn)
    nodes <- if (!is.null(d$omega)) "omega" else "xi"
    parts <- list(named_rows(th, tn),
                  named_rows(d$b2, c("b2p", "b2a")),
                  named_rows(d[[nodes]], sprintf("%s[%d]", nodes, seq_len(nrow(d[[nodes]])))),
                  if (!is.null(d$proj)) named_rows(d$proj, sprintf("proj[%s]", vn)))
    parts <- Filter(Negate(is.null), parts)
    known <- c("theta", "b2", "omega", "xi", "proj", "px", "loglik", "logpost", "q")
    for (nm in setdiff(names(d), known)) {
      m <- d[[nm]]
      if (!is.numeric(m)) next
      if (is.null(dim(m))) m <- matrix(m, 1L)
      if (ncol(m) != ncol(th)) next
      rn <- if (nrow(m) == 1L) nm else if (!is.null(rownames(m)))
        sprintf("%s[%s]", nm, rownames(m)) else sprintf("%s[%d]", nm, seq_len(nrow(m)))
      parts[[length(parts) + 1L]] <- named_rows(m, rn)
    }
    parts[[length(parts) + 1L]] <- cbind(loglik = response_scale_loglik(object, d$loglik),
                                         logpost = d$logpost)
    do.call(cbind, parts)
  })
}

named_rows <- function(m, names) {
  out <- t(m)
  dimnames(out) <- list(NULL, names)
  out
}

# Raw draws as an iterations x chains x parameters array.
raw_array <- function(object) {
  r <- raw_draws(object)
  arr <- array(NA_real_, c(nrow(r[[1L]]), length(r), ncol(r[[1L]])),
               dimnames = list(NULL, NULL, colnames(r[[1L]])))
  for (k in seq_along(r)) arr[, k, ] <- r[[k]]
  arr
}

# The draws a user asks for: coefficients at tau, raw parameters, or both.
draws_array <- function(object, tau, variables) {
  variables <- match_variables(variables)
  parts <- list()
  if ("coef" %in% variables) parts$coef <- coef_array(object, check_tau(tau))
  if ("raw" %in% variables) parts$raw <- raw_array(object)
  if (length(parts) == 1L) parts[[1L]] else draws_array_bind(parts$coef, parts$raw)
}

# Two iterations x chains x variables arrays side by side.
draws_array_bind <- function(a, b) {
  out <- array(c(a, b), c(dim(a)[1:2], dim(a)[3L] + dim(b)[3L]))
  dimnames(out) <- list(NULL, NULL, c(dimnames(a)[[3L]], dimnames(b)[[3L]]))
  out
}

match_variables <- function(variables) {
  if (!is.character(variables) || !length(variables) ||
      anyNA(match(variables, c("coef", "raw"))))
    stop("'variables' must be \"coef\", \"raw\" or c(\"coef\", \"raw\")", call. = FALSE)
  unique(variables)
}

# Draws of all chains stacked, one column per variable.
stack_chains <- function(arr) {
  m <- matrix(arr, dim(arr)[1L] * dim(arr)[2L], dim(arr)[3L])
  colnames(m) <- dimnames(arr)[[3L]]
  m
}

#' Posterior draws of a mirvo fit for the posterior package
#'
#' Methods for the \pkg{posterior} package's generics. They give the kept
#' draws of the coefficient functions \eqn{\beta_j(\tau)} at the levels
#' \code{tau}, on the user's scale, with variables named like
#' \code{"income[tau=0.9]"}; or the sampler's raw parameters, on its internal
#' standardised scale: \code{mu0}, \code{beta[name]}, \code{sigma},
#' \code{rho}, the bandwidths \code{b2p} and \code{b2a}, the node values
#' (\code{xi[j]}, whitened), the projection direction \code{proj[name]},
#' \code{loglik} (the total log-likelihood, on the response's own scale as
#' \code{\link{log_lik}} gives it: the row sums of that matrix) and
#' \code{logpost}. The draws keep their chains, so
#' \code{posterior::summarise_draws()}, \code{posterior::rhat()} and the
#' \pkg{bayesplot} functions (\code{mcmc_trace()}, \code{mcmc_intervals()},
#' \dots) work on the result.
#'
#' The methods are registered when \pkg{posterior} is loaded; call them as
#' \code{posterior::as_draws_array(fit)} or after \code{library(posterior)}.
#'
#' @param x a \code{"mirvo"} fit.
#' @param tau quantile levels of the coefficient functions, strictly inside
#'   (0, 1).
#' @param variables \code{"coef"} (the coefficient functions), \code{"raw"}
#'   (the raw parameters) or both.
#' @param ... unused (a warning names any argument given here).
#' @return A \code{draws_array}, \code{draws_matrix} or \code{draws_df}
#'   object; \code{as_draws} gives a \code{draws_array}.
#' @examples
#' fit <- example_fit()
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   d <- posterior::as_draws_array(fit, tau = c(0.25, 0.75))
#'   posterior::summarise_draws(d)
#'   raw <- posterior::as_draws_df(fit, variables = "raw")
#'   posterior::variables(raw)
#' }
#' @name as_draws.mirvo
NULL

#' @rdname as_draws.mirvo
#' @exportS3Method posterior::as_draws_array
as_draws_array.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9),
                                 variables = "coef", ...) {
  warn_unused(..., fun = "as_draws_array")
  posterior::as_draws_array(draws_array(x, tau, variables))
}

#' @rdname as_draws.mirvo
#' @exportS3Method posterior::as_draws
as_draws.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9),
                           variables = "coef", ...) {
  warn_unused(..., fun = "as_draws")
  as_draws_array.mirvo(x, tau = tau, variables = variables)
}

#' @rdname as_draws.mirvo
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9),
                                  variables = "coef", ...) {
  warn_unused(..., fun = "as_draws_matrix")
  posterior::as_draws_matrix(as_draws_array.mirvo(x, tau = tau, variables = variables))
}

#' @rdname as_draws.mirvo
#' @exportS3Method posterior::as_draws_df
as_draws_df.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9),
                              variables = "coef", ...) {
  warn_unused(..., fun = "as_draws_df")
  posterior::as_draws_df(as_draws_array.mirvo(x, tau = tau, variables = variables))
}

#' @rdname mirvo_shards-methods
#' @exportS3Method posterior::as_draws_array
as_draws_array.mirvo_shards <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), ...) {
  warn_unused(..., fun = "as_draws_array")
  posterior::as_draws_array(coef_array(x, check_tau(tau)))
}

#' @rdname mirvo_shards-methods
#' @exportS3Method posterior::as_draws
as_draws.mirvo_shards <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), ...) {
  warn_unused(..., fun = "as_draws")
  as_draws_array.mirvo_shards(x, tau = tau)
}

#' @rdname mirvo_shards-methods
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.mirvo_shards <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), ...) {
  warn_unused(..., fun = "as_draws_matrix")
  posterior::as_draws_matrix(as_draws_array.mirvo_shards(x, tau = tau))
}

#' @rdname mirvo_shards-methods
#' @exportS3Method posterior::as_draws_df
as_draws_df.mirvo_shards <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), ...) {
  warn_unused(..., fun = "as_draws_df")
  posterior::as_draws_df(as_draws_array.mirvo_shards(x, tau = tau))
}
