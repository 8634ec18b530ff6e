#' Summary of a mirvo fit
#'
#' Tables of the coefficient functions at the levels \code{tau}: posterior
#' medians, central credible intervals, the potential scale reduction factor
#' R-hat of Gelman and Rubin (with two or more chains) and the effective
#' sample size over all chains; the acceptance rates of the sampler's moves.
#'
#' @param object a \code{"mirvo"} fit.
#' @param tau quantile levels, strictly inside (0, 1).
#' @param level probability of the central credible intervals.
#' @param x a \code{"summary.mirvo"} object.
#' @param digits number of significant digits to print.
#' @param ... unused.
#' @return An object of class \code{"summary.mirvo"}: \code{coefficients}, a
#'   list with one matrix per level (columns \code{median}, \code{lower},
#'   \code{upper}, \code{Rhat}, \code{ESS}), \code{logpost} (R-hat and ESS of
#'   the log posterior), \code{acceptance}, and the sizes of the fit.
#' @examples
#' fit <- mirvo(dist ~ speed, data = cars, nsweep = 1000, seed = 1)
#' summary(fit, tau = c(0.25, 0.5, 0.75))
#' @export
summary.mirvo <- function(object, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), level = 0.9,
                          ...) {
  tau <- check_tau(tau)
  level <- check_level(level)
  b <- coef_draws(object, tau)
  chain <- attr(b, "chain")
  tabs <- lapply(seq_along(tau), function(i) {
    m <- matrix(b[, , i], dim(b)[1L], dimnames = list(NULL, dimnames(b)[[2L]]))
    s <- summarise_draws(m, level)
    cbind(s, convergence(m, chain))
  })
  names(tabs) <- sprintf("%g", signif(tau, 4))
  lp <- convergence(cbind(logpost = unlist(lapply(object$draws, `[[`, "logpost"))),
                    chain)
  structure(list(call = object$call, coefficients = tabs, level = level,
                 logpost = lp, acceptance = object$acceptance,
                 n = length(object$y), nobs_distinct = object$nobs_distinct,
                 settings = object$settings),
            class = "summary.mirvo")
}

# R-hat and effective sample size of each column of m (draws of all chains
# one after the other, `chain` giving the chain of each row).
convergence <- function(m, chain) {
  ids <- unique(chain)
  mc <- coda::mcmc.list(lapply(ids, function(k)
    coda::mcmc(m[chain == k, , drop = FALSE])))
  ess <- tryCatch(coda::effectiveSize(mc), error = function(e) rep(NA_real_, ncol(m)))
  rhat <- rep(NA_real_, ncol(m))
  if (length(ids) > 1L)
    for (j in seq_len(ncol(m))) {
      rhat[j] <- tryCatch(
        coda::gelman.diag(mc[, j, drop = FALSE], autoburnin = FALSE,
                          multivariate = FALSE)$psrf[1L, 1L],
        error = function(e) NA_real_)
    }
  cbind(Rhat = rhat, ESS = unname(ess))
}

#' @rdname summary.mirvo
#' @export
print.summary.mirvo <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  st <- x$settings
  cat(sprintf("%d responses at %d distinct covariate rows; %d chain(s) of %d kept draws (%d sweeps, burn-in %d, thin %d)\n",
              x$n, x$nobs_distinct, st$chains, st$ndraw, st$nsweep, st$burn, st$thin))
  a <- (1 - x$level) / 2
  lab <- paste0(format(100 * c(a, 1 - a), trim = TRUE), "%")
  for (nm in names(x$coefficients)) {
    cat(sprintf("\ntau = %s\n", nm))
    tab <- x$coefficients[[nm]]
    colnames(tab) <- c("Median", lab, "Rhat", "ESS")
    tab[, "ESS"] <- round(tab[, "ESS"])
    print(signif(tab, digits), ...)
  }
  cat(sprintf("\nLog posterior: Rhat %s, ESS %s\n",
              format(signif(x$logpost[1L, "Rhat"], 3)),
              format(round(x$logpost[1L, "ESS"]))))
  cat("\nAcceptance rates after the burn-in:\n")
  print(round(x$acceptance, 3), ...)
  invisible(x)
}
