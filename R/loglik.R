#' Pointwise log-likelihood and leave-one-out cross-validation
#'
#' \code{log_lik} gives the log density of every response under every kept
#' draw of the posterior, on the scale of the response: a draws x responses
#' matrix, the responses in the order of the data and the draws of all
#' chains one after the other (attribute \code{"chain"}).  \code{loo}
#' computes Pareto-smoothed importance-sampling leave-one-out
#' cross-validation from it through the \pkg{loo} package, so that fits with
#' different base distributions (or other settings) can be compared on the
#' same data with \code{loo::loo_compare}.
#'
#' The density is the model's own: between consecutive grid quantiles of an
#' observation the probability of a grid cell, 1/(ngrid - 1), is spread
#' evenly, and below the first and above the last inner grid quantile it
#' follows the tail of the base distribution (see \code{\link{mirvo}}); with
#' \code{likelihood = "smooth"}, the density of the fit's smooth quantile
#' function between those.
#' A censored response contributes the log probability of its range under
#' the same distribution instead of a log density, and every term is
#' multiplied by the response's weight (0 for a zero weight).
#'
#' @param object,x a \code{"mirvo"} fit.
#' @param r_eff compute the relative efficiency of the draws from the
#'   chains (recommended); \code{FALSE} treats them as independent.
#' @param ... passed on to \code{loo::loo} by \code{loo}; \code{log_lik}
#'   uses none (a warning names any argument given).
#' @return \code{log_lik}: a numeric matrix. \code{loo}: a \code{"loo"}
#'   object.
#' @examples
#' fit <- example_fit()
#' ll <- log_lik(fit)
#' dim(ll)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(object, ...) {
  if (requireNamespace("rstantools", quietly = TRUE))
    rstantools::log_lik(object, ...)
  else UseMethod("log_lik")
}

#' @rdname log_lik
#' @rawNamespace S3method(rstantools::log_lik, mirvo)
#' @export
log_lik.mirvo <- function(object, ...) {
  warn_unused(..., fun = "log_lik")
  n <- length(object$y)
  g <- internal_data(object)
  base <- object$base
  scale_term <- scale_terms(object)
  corners <- is_corner_model(object)
  parts <- lapply(object$draws, function(d) {
    ll <- if (corners) corner_pointwise(object, g, d)
    else .Call(C_mirvo_pointwise, g$x, g$y, as.integer(g$nrep),
                as.double(object$nodes$p), as.double(object$nodes$a),
                as.integer(object$ngrid), as.double(object$hpar), base_code(base),
                c(list(b2 = as.double(d$b2), xi = as.double(d$xi),
                       proj = as.double(d$proj), theta = as.double(d$theta)),
                  if (!is.null(d$lam)) list(lam = as.double(d$lam))))
    ll <- t(ll)
    out <- matrix(0, nrow(ll), n)
    out[, g$order] <- ll
    out - rep(scale_term, each = nrow(out))
  })
  K <- vapply(parts, nrow, integer(1))
  out <- do.call(rbind, parts)
  colnames(out) <- response_names(object)
  attr(out, "chain") <- rep.int(seq_along(parts), K)
  out
}

# What each response's log-likelihood term loses on the way from the
# internal scale (responses divided by their MAD) to the response's own:
# densities move, times their weights; the probabilities of censored
# responses do not.
scale_terms <- function(object) {
  log(object$scaling$y_scale) * (response_kinds(object) == 0L) * response_weights(object)
}

# Total log-likelihoods stored by the sampler, on the internal scale, moved to
# the response's own scale: the row sums of log_lik().
response_scale_loglik <- function(object, ll) ll - sum(scale_terms(object))

#' @rdname log_lik
#' @rawNamespace S3method(loo::loo, mirvo)
loo.mirvo <- function(x, ..., r_eff = TRUE) {
  if (!requireNamespace("loo", quietly = TRUE))
    stop("'loo' needs the loo package", call. = FALSE)
  ll <- log_lik.mirvo(x)
  chain <- attr(ll, "chain")
  attr(ll, "chain") <- NULL
  reff <- if (isTRUE(r_eff)) loo::relative_eff(exp(ll), chain_id = chain) else NULL
  loo::loo(ll, r_eff = reff, ...)
}
