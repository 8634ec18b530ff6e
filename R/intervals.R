# Credible intervals and the priors: stats' confint() and the rstantools
# generics posterior_interval() and prior_summary().

# Central intervals of the columns of a draws matrix: one row per column, the
# columns named by `labels` (lower, upper).
central_intervals <- function(m, level, labels) {
  a <- (1 - level) / 2
  out <- t(apply(m, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE))
  dimnames(out) <- list(colnames(m), labels)
  out
}

# Draws of the coefficients selected by parm at the levels tau, all chains
# stacked; the columns carry the plain coefficient names for one level.
coef_matrix <- function(object, tau, parm = NULL) {
  tau <- check_tau(tau)
  nms <- c("(Intercept)", colnames(object$x))
  j <- check_which(parm, nms)$coef
  b <- coef_draws(object, tau)[, j, , drop = FALSE]
  m <- matrix(b, dim(b)[1L])
  colnames(m) <- if (length(tau) == 1L) nms[j] else coef_labels(nms[j], tau)
  m
}

#' Credible intervals of a mirvo fit
#'
#' Central posterior intervals of the coefficient functions at the levels
#' \code{tau}. \code{confint} is the \pkg{stats} generic, with the column
#' labels of \code{\link{confint.lm}} and its default level 0.95;
#' \code{posterior_interval} is the generic of \pkg{rstantools} (the one
#' used by \pkg{rstanarm} and \pkg{brms}), with its column labels and its
#' default probability 0.9. With \code{variables = "raw"},
#' \code{posterior_interval} gives the intervals of the sampler's raw
#' parameters (see \code{\link{as_draws.mirvo}}).
#'
#' This package's \code{posterior_interval} and \code{prior_summary} hand
#' over to the \pkg{rstantools} generics when that package is installed, so
#' they serve models of other packages too, and the methods for
#' \code{"mirvo"} fits are registered with \pkg{rstantools}: whichever of the
#' two is found first on the search path, the result is the same.
#'
#' @param object a \code{"mirvo"} fit.
#' @param parm coefficients, by index or name (default all).
#' @param level,prob probability of the intervals.
#' @param tau quantile levels, strictly inside (0, 1).
#' @param variables \code{"coef"} or \code{"raw"}.
#' @param ... unused (a warning names any argument given here).
#' @return A matrix with two columns (lower and upper ends) and one row per
#'   coefficient, named by the coefficient for a single \code{tau} and like
#'   \code{"income[tau=0.9]"} for several.
#' @examples
#' fit <- example_fit()
#' confint(fit)
#' confint(fit, "speed", level = 0.9, tau = c(0.25, 0.75))
#' posterior_interval(fit, prob = 0.8, tau = 0.9)
#' @importFrom stats confint
#' @export
confint.mirvo <- function(object, parm = NULL, level = 0.95, tau = 0.5, ...) {
  warn_unused(..., fun = "confint")
  level <- check_level(level)
  a <- (1 - level) / 2
  labels <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3),
                  "%")
  central_intervals(coef_matrix(object, tau, parm), level, labels)
}

#' @rdname confint.mirvo
#' @export
posterior_interval <- function(object, ...) {
  if (requireNamespace("rstantools", quietly = TRUE))
    rstantools::posterior_interval(object, ...)
  else UseMethod("posterior_interval")
}

#' @rdname confint.mirvo
#' @rawNamespace S3method(rstantools::posterior_interval, mirvo)
#' @export
posterior_interval.mirvo <- function(object, prob = 0.9, tau = 0.5, variables = "coef",
                                     ...) {
  warn_unused(..., fun = "posterior_interval")
  prob <- check_level(prob)
  variables <- match_variables(variables)
  if (length(variables) != 1L)
    stop("'variables' must be \"coef\" or \"raw\"", call. = FALSE)
  m <- if (variables == "coef") coef_matrix(object, tau) else stack_chains(raw_array(object))
  a <- (1 - prob) / 2
  central_intervals(m, prob, paste0(format(100 * c(a, 1 - a), trim = TRUE), "%"))
}

#' Priors of a mirvo fit
#'
#' The prior distributions of the model's parameters as the sampler uses
#' them, on its internal standardised scale (covariates centred and scaled,
#' the response centred at its median and scaled by its MAD): the node
#' values \code{omega} of the latent surface (R is their correlation
#' matrix), the inverse squared bandwidths \code{b2p} and \code{b2a} of the
#' surface in the probability and edge directions, the projection
#' direction \code{proj}, the intercept \code{mu0}, the coefficients
#' \code{beta} and the squared scales of the two quantile curves.
#' \code{Cauchy(m, s)} has location m and scale s.
#'
#' @inheritParams confint.mirvo
#' @param x a \code{"mirvo_prior_summary"} object.
#' @return A data frame of class \code{"mirvo_prior_summary"} with columns
#'   \code{parameter}, \code{prior} (in words) and \code{entries} (the
#'   entries of \code{prior} in \code{\link{mirvo}} that set it).
#' @examples
#' prior_summary(example_fit())
#' @export
prior_summary <- function(object, ...) {
  if (requireNamespace("rstantools", quietly = TRUE))
    rstantools::prior_summary(object, ...)
  else UseMethod("prior_summary")
}

#' @rdname prior_summary
#' @rawNamespace S3method(rstantools::prior_summary, mirvo)
#' @export
prior_summary.mirvo <- function(object, ...) {
  warn_unused(..., fun = "prior_summary")
  pr <- object$prior
  g <- function(x) format(x, digits = 4)
  cauchy <- function(centre) sprintf("Cauchy(%s, %s)", g(centre), g(pr$sigma / 3))
  vn <- colnames(object$x)
  rows <- rbind(
    c("omega", sprintf("multivariate t(df %s, scale %s x R)", g(pr$nu_omega),
                       g(pr$omega_scale)), "nu_omega, omega_scale"),
    c("b2p", sprintf("gamma(shape %s, scale %s)", g(pr$b2p_shape), g(pr$b2p_scale)),
      "b2p_shape, b2p_scale"),
    c("b2a", sprintf("gamma(shape %s, scale %s)", g(pr$b2a_shape), g(pr$b2a_scale)),
      "b2a_shape, b2a_scale"),
    c("proj", "direction uniform on the sphere", ""),
    c("mu0", cauchy(pr$mu0), "mu0, sigma"),
    cbind(sprintf("beta[%s]", vn), vapply(pr$beta, cauchy, ""), "beta, sigma"),
    c("sigma0^2, sigma1^2", sprintf("gamma(shape 2, scale %s)", g(pr$sigma^2 / 2)), "sigma"),
    if (has_tail_weights(object$base))
      c("lam (tail weights)", sprintf("normal(0, %s) on (-3, 0.7)", g(pr$lambda_sd)), "lambda_sd"))
  known <- c("nu_omega", "omega_scale", "b2p_shape", "b2p_scale", "b2a_shape",
             "b2a_scale", "mu0", "beta", "sigma", "lambda_sd")
  for (nm in setdiff(names(pr), known))
    rows <- rbind(rows, c(nm, paste(g(unlist(pr[[nm]])), collapse = ", "), nm))
  out <- data.frame(parameter = rows[, 1L], prior = rows[, 2L], entries = rows[, 3L],
                    stringsAsFactors = FALSE)
  class(out) <- c("mirvo_prior_summary", "data.frame")
  out
}

#' @rdname prior_summary
#' @export
print.mirvo_prior_summary <- function(x, ...) {
  warn_unused(..., fun = "print")
  cat("Priors on the internal standardised scale (R: the node correlation matrix),\n",
      "with the entries of 'prior' that set them:\n", sep = "")
  cat(sprintf("  %s ~ %s  %s\n", format(x$parameter), format(x$prior), x$entries), sep = "")
  invisible(x)
}
