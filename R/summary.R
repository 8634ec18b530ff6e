#' Summary of a mirvo fit
#'
#' Tables of the coefficient functions at the levels \code{tau}: posterior
#' medians, central credible intervals, and the convergence diagnostics of
#' Vehtari et al. (2021): the rank-normalised split R-hat and the bulk and
#' tail effective sample sizes (ESS) over all chains. They come from the
#' \pkg{posterior} package when it is installed and are otherwise computed
#' by this package with the same definitions (also when
#' \code{options(mirvo.posterior = FALSE)} is set). The summary also reports the
#' diagnostics of the log posterior, the least-squares estimates and the
#' acceptance rates of the sampler's moves.
#'
#' Printing the summary warns when a coefficient has R-hat above 1.01 or a
#' bulk ESS below 400, the levels at which its posterior summaries can be
#' trusted, and says how many sweeps or chains to run instead.
#' \code{plot(summary(fit))} draws the coefficient functions at the levels
#' of the summary (see \code{\link{plot.mirvo}}).
#'
#' @param object a \code{"mirvo"} fit.
#' @param tau quantile levels, strictly inside (0, 1).
#' @param level probability of the central credible intervals.
#' @param x a \code{"summary.mirvo"} object.
#' @param digits number of significant digits to print.
#' @param ... unused (a warning names any argument given here).
#' @return An object of class \code{"summary.mirvo"}: \code{coefficients}, a
#'   list with one matrix per level (columns \code{median}, \code{lower},
#'   \code{upper}, \code{Rhat}, \code{ESS_bulk}, \code{ESS_tail}),
#'   \code{tau}, \code{level}, \code{diagnostics} (the last three columns
#'   for every coefficient and level, rows named like
#'   \code{"income[tau=0.9]"}), \code{advice} (the text of the convergence
#'   warning, or \code{NULL}), \code{logpost} (the diagnostics of the log
#'   posterior), \code{ls} (least-squares estimates with their confidence
#'   intervals at \code{level}), \code{acceptance}, and the sizes of the fit.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Buerkner, P.-C. (2021). Rank-normalization, folding, and localization:
#'   an improved R-hat for assessing convergence of MCMC. \emph{Bayesian
#'   Analysis} 16(2), 667--718.
#' @examples
#' fit <- example_fit()
#' s <- summary(fit, tau = c(0.25, 0.5, 0.75))
#' s
#' s$diagnostics
#' @export
summary.mirvo <- function(object, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), level = 0.9,
                          ...) {
  warn_unused(..., fun = "summary")
  cs <- coef_summary(object, tau, level)
  raw <- raw_array(object)
  lp <- convergence_table(raw[, , "logpost", drop = FALSE])
  structure(list(call = object$call, coefficients = cs$tables, tau = cs$tau,
                 level = cs$level, diagnostics = cs$diagnostics,
                 advice = convergence_advice(cs$diagnostics, object$settings),
                 logpost = lp, ls = ls_table(object, cs$level),
                 acceptance = object$acceptance, n = length(object$y),
                 counts = censor_counts(object), responses = censor_line(object),
                 nobs_distinct = object$nobs_distinct, settings = object$settings,
                 model = model_line(object)),
            class = "summary.mirvo")
}

#' @rdname summary.mirvo
#' @export
print.summary.mirvo <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  warn_unused(..., fun = "print")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  st <- x$settings
  cat(sprintf("%d responses at %d distinct covariate rows; %d chain(s) of %d kept draws (%d sweeps, burn-in %d, thin %d)\n",
              x$n, x$nobs_distinct, st$chains, st$ndraw, st$nsweep, st$burn, st$thin))
  if (!is.null(x$model)) cat("Model: ", x$model, "\n", sep = "")
  if (!is.null(x$responses)) cat("Responses: ", x$responses, "\n", sep = "")
  print_coef_tables(x$coefficients, x$level, digits)
  lp <- x$logpost[1L, ]
  cat(sprintf("\nLog posterior: Rhat %s, bulk ESS %s, tail ESS %s\n",
              format_rhat(lp[["Rhat"]]), format_ess(lp[["ESS_bulk"]]),
              format_ess(lp[["ESS_tail"]])))
  cat("Rhat: rank-normalised split R-hat; ESS: bulk and tail effective sample sizes.\n")
  cat("\nAcceptance rates after the burn-in:\n")
  acc <- x$acceptance
  out <- matrix(sprintf("%.3f", acc), nrow(acc), dimnames = dimnames(acc))
  print(out, quote = FALSE, right = TRUE)
  if (!is.null(x$advice)) warning(x$advice, call. = FALSE)
  invisible(x)
}

# The coefficient tables of a summary at the levels tau: the checked
# levels, the diagnostics of every coefficient and coef_tables().
coef_summary <- function(object, tau, level) {
  tau <- check_tau(tau)
  level <- check_level(level)
  arr <- coef_array(object, tau)
  dg <- convergence_table(arr)
  list(tau = tau, level = level, diagnostics = dg,
       tables = coef_tables(arr, dg, c("(Intercept)", colnames(object$x)), tau, level))
}

# One table per level: median, central interval at `level` and the
# diagnostics of each coefficient, from an iterations x chains x variables
# array of coef_array() and its convergence_table().
coef_tables <- function(arr, dg, names, tau, level) {
  est <- summarise_draws(stack_chains(arr), level)
  ncoef <- length(names)
  tabs <- lapply(seq_along(tau), function(i) {
    rows <- (i - 1L) * ncoef + seq_len(ncoef)
    tab <- cbind(est[rows, , drop = FALSE], dg[rows, , drop = FALSE])
    rownames(tab) <- names
    tab
  })
  names(tabs) <- level_text(tau, 4L)
  tabs
}

print_coef_tables <- function(tabs, level, digits) {
  a <- (1 - level) / 2
  lab <- paste0(format(100 * c(a, 1 - a), trim = TRUE), "%")
  for (nm in names(tabs)) {
    cat(sprintf("\ntau = %s\n", nm))
    tab <- tabs[[nm]]
    out <- cbind(format_rows(tab[, c("median", "lower", "upper"), drop = FALSE], digits),
                 format_diagnostics(tab))
    colnames(out) <- c("Median", lab, "Rhat", "ESS_bulk", "ESS_tail")
    print(out, quote = FALSE, right = TRUE)
  }
}

#' @rdname mirvo_shards-methods
#' @export
summary.mirvo_shards <- function(object, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), level = 0.9,
                                 ...) {
  warn_unused(..., fun = "summary")
  cs <- coef_summary(object, tau, level)
  shard_dg <- shard_convergence(object, cs$tau)
  structure(list(call = object$call, coefficients = cs$tables, tau = cs$tau,
                 level = cs$level, diagnostics = cs$diagnostics,
                 shards = shard_table(object, shard_dg),
                 advice = convergence_advice(shard_dg, object$settings),
                 n = sum(object$sizes), chains = object$chains, ndraw = object$ndraw),
            class = "summary.mirvo_shards")
}

#' @rdname mirvo_shards-methods
#' @export
print.summary.mirvo_shards <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  warn_unused(..., fun = "print")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d responses in %d shards, combined into %d chain(s) of %d draws\n",
              x$n, nrow(x$shards), x$chains, x$ndraw))
  print_coef_tables(x$coefficients, x$level, digits)
  cat("Rhat, ESS: of the combined draws (each chain the weighted sum of the shards' chains).\n")
  cat("\nShards (the worst of their own diagnostics at these levels):\n")
  sh <- x$shards
  out <- cbind(format(sh$responses), sprintf("%.4f", sh$weight), format(sh$draws),
               format_diagnostics(as.matrix(sh[, c("Rhat", "ESS_bulk", "ESS_tail")])))
  dimnames(out) <- list(rownames(sh), c("responses", "weight", "draws", "Rhat", "ESS_bulk",
                                        "ESS_tail"))
  print(out, quote = FALSE, right = TRUE)
  if (!is.null(x$advice)) warning(x$advice, call. = FALSE)
  invisible(x)
}
