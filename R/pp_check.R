# Posterior predictive checks: the bayesplot generic pp_check().

#' Posterior predictive checks of a mirvo fit
#'
#' Compares the responses of the fit with responses drawn from the fitted
#' conditional distributions at the same covariates
#' (\code{\link{posterior_predict}}), through the plots of the
#' \pkg{bayesplot} package.
#'
#' \code{type = "dens_overlay"} overlays the density of the data on the
#' densities of \code{ndraws} predictive data sets. \code{type =
#' "quantiles"} is the check a quantile model most needs: at each level of
#' \code{tau} it sets the empirical quantile of the data against the
#' predictive distribution of the same empirical quantile (its median with
#' 50\% and 90\% intervals), level by level, so that a fit whose tails are
#' too light or too heavy, or whose median is off, shows at the levels where
#' it is. Any other \code{type} names a \pkg{bayesplot} function
#' \code{ppc_<type>} (see \code{bayesplot::available_ppc()}), which is
#' called with the data as \code{y}, the predictive draws as \code{yrep}
#' and the arguments in \code{...}.
#'
#' With right-censored responses (see \code{\link{mirvo}}) the default is
#' \code{type = "km_overlay"}: the Kaplan-Meier curve of the data, which
#' allows for the censoring, against the distribution functions of the
#' predictive data sets; the censoring is given to it as \code{status_y}.
#' The other checks set the censoring values of censored responses against
#' draws of uncensored ones, and warn so. With weights (see
#' \code{\link{mirvo}}), the quantile check takes weighted quantiles of the
#' data and of each predictive data set (a weight counts as that many
#' copies of the response); the other checks count every response once,
#' and warn so.
#'
#' \code{pp_check} hands over to the \pkg{bayesplot} generic when that
#' package is installed, and the method is registered with it, as
#' \pkg{brms} and \pkg{rstanarm} do. \pkg{bayesplot} is needed to draw the
#' checks.
#'
#' @param object a \code{"mirvo"} fit.
#' @param type the kind of check: \code{"dens_overlay"} (the default, or
#'   \code{"km_overlay"} for a fit with right-censored responses),
#'   \code{"quantiles"} or the name of another \pkg{bayesplot} check without
#'   its \code{"ppc_"} prefix.
#' @param ndraws number of predictive data sets; by default 50 for
#'   \code{"dens_overlay"} and the other overlays, and all the draws of the
#'   fit (at most 1000) for the other checks.
#' @param tau the levels of \code{type = "quantiles"}, strictly inside (0,
#'   1).
#' @param seed a single integer, or \code{NULL} for R's current
#'   random-number stream (see \code{\link{posterior_predict}}).
#' @param ... passed to the \pkg{bayesplot} function.
#' @return A \code{ggplot} object.
#' @examples
#' fit <- example_fit()
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   pp_check(fit, seed = 1)
#'   pp_check(fit, type = "quantiles", seed = 1)
#'   pp_check(fit, type = "stat", stat = "sd", ndraws = 200, seed = 1)
#' }
#' @export
pp_check <- function(object, ...) {
  if (requireNamespace("bayesplot", quietly = TRUE))
    bayesplot::pp_check(object, ...)
  else UseMethod("pp_check")
}

#' @rdname pp_check
#' @rawNamespace S3method(bayesplot::pp_check, mirvo)
#' @export
pp_check.mirvo <- function(object, type = NULL, ndraws = NULL,
                           tau = c(0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95), seed = NULL,
                           ...) {
  kind <- response_kinds(object)
  if (is.null(type))
    type <- if (any(kind == 1L) && all(kind <= 1L)) "km_overlay" else "dens_overlay"
  if (!is.character(type) || length(type) != 1L || is.na(type) || !nzchar(type))
    stop("'type' must be a single string such as \"dens_overlay\" or \"quantiles\"",
         call. = FALSE)
  if (!requireNamespace("bayesplot", quietly = TRUE))
    stop("pp_check() draws its plots with the bayesplot package: install it with install.packages(\"bayesplot\")",
         call. = FALSE)
  fun <- if (type == "quantiles") NULL else ppc_function(type)
  if (type == "quantiles") tau <- check_tau(tau)
  total <- sum(chain_draws(object))
  if (is.null(ndraws))
    ndraws <- if (grepl("overlay", type, fixed = TRUE)) min(50L, total) else min(1000L, total)
  y <- as.vector(object$y)
  km <- type %in% c("km_overlay", "km_overlay_grouped")
  if (km && any(kind >= 2L))
    stop(sprintf("type = \"%s\" allows for right censoring only, and the fit has left- or interval-censored responses",
                 type), call. = FALSE)
  if (!is.null(object$weights) && type != "quantiles")
    warning("the fit has weights, which this check leaves out (type = \"quantiles\" uses them)",
            call. = FALSE)
  if (!km && any(kind != 0L))
    warning(sprintf("%d responses of the fit are censored: the check sets their censoring values against draws of uncensored responses%s",
                    sum(kind != 0L),
                    if (all(kind <= 1L)) " (type = \"km_overlay\" allows for right censoring)" else ""),
            call. = FALSE)
  if (type == "quantiles") {
    # the empirical quantiles of each predictive data set, a block of draws
    # at a time
    tau <- sort(unique(tau))
    w <- object$weights
    qfun <- if (is.null(w)) function(v) stats::quantile(v, tau, names = FALSE)
            else function(v) weighted_quantile(v, w, tau)
    qrep <- NULL
    predictive_run(object, NULL, ndraws, NULL, seed, stats::na.pass,
                   start = function(ids, X) qrep <<- matrix(NA_real_, length(ids), length(tau)),
                   emit = function(at, ok, yb) {
                     qrep[at, ] <<- matrix(t(apply(yb, 1L, qfun)), length(at))
                   })
    qy <- qfun(y)
    bayesplot::ppc_intervals(qy, qrep, x = tau, ...) +
      ggplot2::labs(x = "level", y = "empirical quantile",
                    subtitle = "quantiles of the data (dark) and of the predictive data sets")
  } else {
    yrep <- posterior_predict.mirvo(object, ndraws = ndraws, seed = seed)
    attr(yrep, "draw_ids") <- NULL
    if (km && !"status_y" %in% names(list(...)))
      fun(y, yrep, status_y = as.numeric(kind == 0L), ...)
    else fun(y, yrep, ...)
  }
}

# The quantiles at the levels tau of the distribution that puts weight w[i]
# on x[i]: the smallest x whose cumulative weight reaches tau.
weighted_quantile <- function(x, w, tau) {
  o <- order(x)
  cw <- cumsum(w[o]) / sum(w)
  x[o][pmin(findInterval(tau, cw, left.open = TRUE) + 1L, length(x))]
}

# The bayesplot check ppc_<type>.
ppc_function <- function(type) {
  name <- paste0("ppc_", type)
  known <- getNamespaceExports("bayesplot")
  if (!name %in% known)
    stop(sprintf("'type' must be \"quantiles\" or name a bayesplot check (such as \"dens_overlay\", \"ecdf_overlay\", \"stat\"): there is no bayesplot::%s",
                 name), call. = FALSE)
  getExportedValue("bayesplot", name)
}
