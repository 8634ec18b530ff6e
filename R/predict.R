#' Conditional quantiles from a mirvo fit
#'
#' Posterior medians of \eqn{Q(\tau | x)} with optional credible intervals.
#' Each posterior draw gives quantile lines that do not cross wherever the
#' projection of x lies within the range seen in the data; rows of
#' \code{newdata} outside that range get a warning, since there the lines of
#' a draw may cross.
#'
#' @param object a \code{"mirvo"} fit.
#' @param newdata a data frame with the covariates; by default the data of
#'   the fit.
#' @param tau quantile levels, strictly inside (0, 1).
#' @param interval \code{"none"} or \code{"credible"}.
#' @param level probability of the central credible interval.
#' @param ... unused.
#' @return With \code{interval = "none"}: a vector (one \code{tau}) or a
#'   matrix with one column per level. With \code{interval = "credible"}: a
#'   matrix with columns \code{fit}, \code{lower} and \code{upper} (one
#'   \code{tau}) or an array rows x 3 x levels.
#' @examples
#' fit <- mirvo(dist ~ speed, data = cars, nsweep = 1000, seed = 1)
#' predict(fit, data.frame(speed = c(10, 20)), tau = c(0.1, 0.5, 0.9))
#' predict(fit, data.frame(speed = 15), tau = 0.5, interval = "credible")
#' @export
predict.mirvo <- function(object, newdata, tau = 0.5,
                          interval = c("none", "credible"), level = 0.9, ...) {
  tau <- check_tau(tau)
  interval <- match.arg(interval)
  level <- check_level(level)
  X <- new_design(object, if (missing(newdata)) NULL else newdata)
  if (any(!is.finite(X)))
    stop("'newdata' has missing or non-finite covariate values", call. = FALSE)
  if (!missing(newdata) && !is.null(newdata)) {
    px <- project_rows(object, X)
    out <- rowSums(abs(px) > 0.5 + 1e-8) > 0
    if (any(out))
      warning(sprintf("%d row(s) of 'newdata' project outside the range of the data; quantiles of different levels may cross there",
                      sum(out)), call. = FALSE)
  }
  b <- coef_draws(object, tau)
  Z <- cbind(1, X)
  a <- (1 - level) / 2
  res <- array(NA_real_, c(nrow(X), 3L, length(tau)),
               dimnames = list(rownames(X), c("fit", "lower", "upper"), tau_label(tau)))
  for (i in seq_along(tau)) {
    bi <- matrix(b[, , i], dim(b)[1L], dim(b)[2L])
    Q <- Z %*% t(bi)
    if (!all(is.finite(Q)))
      stop("'newdata' has covariate values so large that the quantiles overflow", call. = FALSE)
    if (interval == "none")
      res[, 1L, i] <- apply(Q, 1L, stats::median)
    else
      res[, , i] <- t(apply(Q, 1L, stats::quantile, probs = c(0.5, a, 1 - a),
                            names = FALSE))
  }
  if (interval == "none") {
    out <- res[, 1L, , drop = FALSE]
    dim(out) <- dim(out)[-2L]
    dimnames(out) <- dimnames(res)[-2L]
    if (length(tau) == 1L) drop(out[, 1L]) else out
  } else if (length(tau) == 1L) res[, , 1L, drop = FALSE][, , 1L] else res
}
