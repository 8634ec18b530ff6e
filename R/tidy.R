#' Tidy summaries of a mirvo fit
#'
#' Methods for the \pkg{broom} generics (from the \pkg{generics} package),
#' registered when that package is loaded. \code{tidy} gives one row per
#' coefficient and level, in the shape of \pkg{broom}'s method for
#' \code{quantreg::rq} fits with several levels: the posterior median as
#' \code{estimate}, the posterior standard deviation as \code{std.error},
#' and the central credible interval of probability \code{conf.level} as
#' \code{conf.low} and \code{conf.high} (left out with \code{conf.int =
#' FALSE}).
#' \code{glance} gives one row about the whole fit: its size, its chains and
#' the worst convergence diagnostics of the coefficients at the default
#' levels of \code{\link{summary.mirvo}}.
#'
#' @param x a \code{"mirvo"} fit.
#' @param tau quantile levels, strictly inside (0, 1).
#' @param conf.int include the credible interval (\code{TRUE} by default).
#' @param conf.level its probability.
#' @param ... unused (a warning names any argument given here).
#' @return A tibble when the \pkg{tibble} package is installed (it is with
#'   \pkg{broom}), else a data frame. \code{tidy}: columns \code{term},
#'   \code{estimate}, \code{std.error}, \code{conf.low}, \code{conf.high}
#'   (unless \code{conf.int = FALSE}) and \code{tau}. \code{glance}: \code{nobs},
#'   \code{nobs_distinct}, \code{n_right}, \code{n_left}, \code{n_interval}
#'   (the censored responses of each kind), \code{weights_sum} (the sum of
#'   the weights, \code{nobs} without weights), \code{chains}, \code{draws} (kept draws over all
#'   chains), \code{nsweep}, \code{rhat_max}, \code{ess_bulk_min},
#'   \code{ess_tail_min} and \code{loglik} (the posterior mean of the
#'   log-likelihood of the responses on their own scale, that is of
#'   \code{rowSums(log_lik(x))}).
#' @examples
#' fit <- example_fit()
#' if (requireNamespace("broom", quietly = TRUE)) {
#'   broom::tidy(fit, tau = c(0.25, 0.5, 0.75))
#'   broom::glance(fit)
#' }
#' @name tidy.mirvo
NULL

#' @rdname tidy.mirvo
#' @exportS3Method generics::tidy
tidy.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), conf.int = TRUE,
                       conf.level = 0.9, ...) {
  warn_unused(..., fun = "tidy")
  tau <- check_tau(tau)
  check_flag(conf.int, "conf.int")
  conf.level <- check_level(conf.level)
  m <- stack_chains(coef_array(x, tau))
  nms <- c("(Intercept)", colnames(x$x))
  out <- data.frame(term = rep(nms, length(tau)),
                    estimate = apply(m, 2L, stats::median),
                    std.error = apply(m, 2L, stats::sd),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- central_intervals(m, conf.level, c("conf.low", "conf.high"))
    out$conf.low <- ci[, 1L]
    out$conf.high <- ci[, 2L]
  }
  out$tau <- rep(tau, each = length(nms))
  rownames(out) <- NULL
  as_tibble_if(out)
}

#' @rdname tidy.mirvo
#' @exportS3Method generics::glance
glance.mirvo <- function(x, ...) {
  warn_unused(..., fun = "glance")
  dg <- convergence_table(coef_array(x, c(0.1, 0.25, 0.5, 0.75, 0.9)))
  st <- x$settings
  ll <- unlist(lapply(x$draws, `[[`, "loglik"))
  n <- censor_counts(x)
  out <- data.frame(nobs = length(x$y), nobs_distinct = x$nobs_distinct,
                    n_right = n[["right"]], n_left = n[["left"]],
                    n_interval = n[["interval"]], weights_sum = sum(response_weights(x)),
                    chains = st$chains, draws = st$chains * st$ndraw, nsweep = st$nsweep,
                    rhat_max = worst(dg[, "Rhat"], max),
                    ess_bulk_min = worst(dg[, "ESS_bulk"], min),
                    ess_tail_min = worst(dg[, "ESS_tail"], min),
                    loglik = mean(response_scale_loglik(x, ll)))
  as_tibble_if(out)
}

as_tibble_if <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
