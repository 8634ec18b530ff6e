#' Coefficient functions of a mirvo fit
#'
#' Posterior medians of the intercept and slope functions
#' \eqn{\beta_0(\tau)} and \eqn{\beta(\tau)}.
#'
#' @param object a \code{"mirvo"} fit.
#' @param tau quantile levels, strictly inside (0, 1).
#' @param ... unused (a warning names any argument given here).
#' @return A named vector for a single \code{tau}; otherwise a matrix with
#'   one row per coefficient and one column per level.
#' @examples
#' fit <- example_fit()
#' coef(fit)
#' coef(fit, tau = c(0.1, 0.5, 0.9))
#' @export
coef.mirvo <- function(object, tau = 0.5, ...) {
  warn_unused(..., fun = "coef")
  tau <- check_tau(tau)
  b <- coef_draws(object, tau)
  med <- apply(b, c(2L, 3L), stats::median)
  if (length(tau) == 1L) med[, 1L] else med
}

#' @rdname mirvo_shards-methods
#' @export
coef.mirvo_shards <- function(object, tau = 0.5, ...) coef.mirvo(object, tau = tau, ...)
