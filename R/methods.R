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
#' fit <- mirvo(dist ~ speed, data = cars, nsweep = 1000, seed = 1)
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
  if (is.matrix(f)) rownames(f) <- names(object$y) else names(f) <- names(object$y)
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
