#' Fitted values, residuals and other basics of a mirvo fit
#'
#' \code{fitted} gives the posterior medians of the conditional quantiles at
#' the data, \code{residuals} the responses minus the fitted medians (or
#' other levels), \code{nobs} the number of responses used and
#' \code{formula} the model formula.
#'
#' @param object a \code{"mirvo"} fit.
#' @param x a \code{"mirvo"} fit.
#' @param tau quantile level(s), strictly inside (0, 1).
#' @param ... unused.
#' @return \code{fitted}, \code{residuals}: a vector, or a matrix with one
#'   column per level. \code{nobs}: an integer. \code{formula}: a formula.
#' @examples
#' fit <- example_fit()
#' head(fitted(fit))
#' head(residuals(fit))
#' nobs(fit)
#' formula(fit)
#' @name mirvo-methods
NULL

#' @rdname mirvo-methods
#' @export
fitted.mirvo <- function(object, tau = 0.5, ...) {
  f <- predict.mirvo(object, tau = tau)
  if (is.matrix(f)) rownames(f) <- response_names(object) else names(f) <- response_names(object)
  f
}

#' @rdname mirvo-methods
#' @export
residuals.mirvo <- function(object, tau = 0.5, ...) {
  object$y - fitted.mirvo(object, tau = tau)
}

#' @rdname mirvo-methods
#' @export
nobs.mirvo <- function(object, ...) length(object$y)

#' @rdname mirvo-methods
#' @export
formula.mirvo <- function(x, ...) x$formula

#' Log-likelihood of a mirvo fit
#'
#' A Bayesian fit has no single maximised likelihood, so \code{logLik} (and
#' with it \code{AIC} and \code{BIC}) is an error that says where the
#' likelihood is: the pointwise log-likelihood draws of \code{log_lik()},
#' which \pkg{loo} uses to compare fits, and the total log-likelihood of
#' every kept draw, \code{fit$draws[[chain]]$loglik} (also
#' \code{posterior::as_draws(fit, variables = "raw")}). The error is chosen
#' over a posterior-mean log-likelihood with unknown degrees of freedom,
#' which would make \code{AIC} return \code{NA} or a number that compares
#' with nothing.
#'
#' @param object a \code{"mirvo"} fit.
#' @param ... unused.
#' @return Does not return; always an error.
#' @examples
#' try(logLik(example_fit()))
#' @importFrom stats logLik
#' @export
logLik.mirvo <- function(object, ...) {
  ns <- environment(sys.function())
  pointwise <- if (exists("log_lik", envir = ns, inherits = FALSE))
    "the pointwise log-likelihood draws are log_lik(fit) (compare fits with loo::loo()); "
  else ""
  stop(sprintf("a mirvo fit has no single maximised log-likelihood, so logLik(), AIC() and BIC() are not defined: %sthe total log-likelihood of each kept draw is in fit$draws[[chain]]$loglik and in posterior::as_draws(fit, variables = \"raw\")",
               pointwise), call. = FALSE)
}
