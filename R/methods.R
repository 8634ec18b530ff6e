#' Fitted values, residuals and other basics of a mirvo fit
#'
#' \code{fitted} gives the posterior medians of the conditional quantiles at
#' the data, \code{residuals} the responses minus the fitted medians (or
#' other levels), \code{nobs} the number of responses used,
#' \code{model.matrix} the design (intercept column first, one row per
#' response used) and \code{formula} the model formula. As for
#' \code{\link{lm}}, rows that \code{na.action = na.exclude} dropped from
#' the fit come back as \code{NA} in \code{fitted} and \code{residuals}
#' (and in \code{predict} without \code{newdata}).
#'
#' @param object a \code{"mirvo"} fit.
#' @param x a \code{"mirvo"} fit.
#' @param tau quantile level(s), strictly inside (0, 1).
#' @param ... unused (a warning names any argument given here).
#' @return \code{fitted}, \code{residuals}: a vector, or a matrix with one
#'   column per level. \code{nobs}: an integer. \code{model.matrix}: a
#'   numeric matrix. \code{formula}: a formula.
#' @examples
#' fit <- example_fit()
#' head(fitted(fit))
#' head(residuals(fit))
#' nobs(fit)
#' head(model.matrix(fit))
#' formula(fit)
#' @name mirvo-methods
NULL

#' @rdname mirvo-methods
#' @export
fitted.mirvo <- function(object, tau = 0.5, ...) {
  warn_unused(..., fun = "fitted")
  stats::napredict(object$na.action, fitted_values(object, tau))
}

# Posterior medians of the quantiles at the responses the fit used, named
# by them: a vector for one level, else a matrix with a column per level.
fitted_values <- function(object, tau) {
  tau <- check_tau(tau)
  q <- quantile_summary(object, cbind(1, object$x), tau, "none", 0.9)[, 1L, ]
  if (length(tau) == 1L) return(stats::setNames(q, response_names(object)))
  matrix(q, length(object$y), length(tau),
         dimnames = list(response_names(object), tau_label(tau)))
}

#' @rdname mirvo-methods
#' @export
residuals.mirvo <- function(object, tau = 0.5, ...) {
  warn_unused(..., fun = "residuals")
  stats::naresid(object$na.action, object$y - fitted_values(object, tau))
}

#' @rdname mirvo-methods
#' @export
nobs.mirvo <- function(object, ...) length(object$y)

#' @rdname mirvo-methods
#' @importFrom stats model.matrix
#' @export
model.matrix.mirvo <- function(object, ...) {
  warn_unused(..., fun = "model.matrix")
  X <- cbind("(Intercept)" = rep(1, nrow(object$x)), object$x)
  rownames(X) <- response_names(object)
  if (!is.null(object$assign)) attr(X, "assign") <- c(0L, object$assign)
  if (!is.null(object$contrasts)) attr(X, "contrasts") <- object$contrasts
  X
}

#' @rdname mirvo-methods
#' @export
formula.mirvo <- function(x, ...) x$formula

#' Log-likelihood of a mirvo fit
#'
#' A Bayesian fit has no single maximised likelihood, so \code{logLik} (and
#' with it \code{AIC} and \code{BIC}) is an error that says where the
#' likelihood is: the pointwise log-likelihood draws of \code{log_lik()},
#' which \pkg{loo} uses to compare fits, and the total log-likelihood of
#' every kept draw, \code{rowSums(log_lik(fit))} (also the variable
#' \code{loglik} of \code{posterior::as_draws(fit, variables = "raw")}),
#' both for the responses on their own scale. The error is chosen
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
  stop(paste0("a mirvo fit has no single maximised log-likelihood, so logLik(), AIC() and ",
              "BIC() are not defined: the pointwise log-likelihood draws are log_lik(fit) ",
              "(compare fits with loo::loo()); the total log-likelihood of each kept draw ",
              "is rowSums(log_lik(fit)), also the variable 'loglik' of ",
              "posterior::as_draws(fit, variables = \"raw\")"), call. = FALSE)
}
