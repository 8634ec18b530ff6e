#' Print a mirvo fit
#'
#' Shows the call, the size of the fit, its model (the rank of the slope
#' functions and the likelihood), the posterior medians of the
#' coefficient functions at a few levels and the worst of their convergence
#' diagnostics (largest R-hat, smallest bulk and tail ESS; see
#' \code{\link{summary.mirvo}}). Warns, saying what to do, when a shown
#' coefficient has R-hat above 1.01 or a bulk ESS below 400.
#'
#' @param x a \code{"mirvo"} fit.
#' @param tau quantile levels to show.
#' @param digits number of significant digits.
#' @param ... unused (a warning names any argument given here).
#' @return \code{x}, invisibly.
#' @examples
#' fit <- example_fit()
#' print(fit, tau = c(0.25, 0.75))
#' @export
print.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9),
                        digits = max(3L, getOption("digits") - 3L), ...) {
  warn_unused(..., fun = "print")
  tau <- check_tau(tau)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  st <- x$settings
  cat(sprintf("Joint quantile regression: %d responses, %d chain(s) of %d draws\n",
              length(x$y), st$chains, st$ndraw))
  cat("Model: ", model_line(x), "\n\n", sep = "")
  cens <- censor_line(x)
  if (!is.null(cens)) cat("Responses: ", cens, "\n\n", sep = "")
  arr <- coef_array(x, tau)
  print_medians(arr, c("(Intercept)", colnames(x$x)), tau, digits)
  dg <- convergence_table(arr)
  print_worst(dg, "Convergence at these levels")
  advice <- convergence_advice(dg, st)
  if (!is.null(advice)) warning(advice, call. = FALSE)
  invisible(x)
}

#' @rdname mirvo_shards-methods
#' @export
print.mirvo_shards <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9),
                               digits = max(3L, getOption("digits") - 3L), ...) {
  warn_unused(..., fun = "print")
  tau <- check_tau(tau)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf(paste0("Joint quantile regression on %d shards: %d responses (%d to %d a shard), ",
                     "combined into %d chain(s) of %d draws\n\n"),
              length(x$fits), sum(x$sizes), min(x$sizes), max(x$sizes), x$chains, x$ndraw))
  print_medians(coef_array(x, tau), c("(Intercept)", colnames(x$x)), tau, digits)
  dg <- shard_convergence(x, tau)
  print_worst(dg, "Convergence of the shards at these levels")
  advice <- convergence_advice(dg, x$settings)
  if (!is.null(advice)) warning(advice, call. = FALSE)
  invisible(x)
}

# The model of a fit in words: its rank (the slope functions' rank, one
# learned direction or K + 1 corner curves) and its likelihood.
model_line <- function(fit) {
  rank <- fit$rank$rank
  nvar <- ncol(fit$x)
  shape <- if (!is_corner_rank(rank)) {
    "rank 1 (two curves along one learned direction)"
  } else if (identical(rank, "full")) {
    sprintf("full rank (%d corner curves: the base and one per covariate)", nvar + 1L)
  } else {
    sprintf("rank %d (%d corner curves on the covariates' %d leading principal directions)",
            rank, rank + 1L, rank)
  }
  sprintf("%s, %s likelihood", shape, fit$settings$likelihood %||% "grid")
}

# The posterior medians of the coefficient functions, a row per coefficient
# and a column per level.
print_medians <- function(arr, names, tau, digits) {
  med <- matrix(apply(arr, 3L, stats::median), length(names),
                dimnames = list(names, tau_label(tau)))
  cat("Posterior medians of the coefficient functions:\n")
  print(format_rows(med, digits), quote = FALSE, right = TRUE)
}

# The worst of a table of diagnostics, on one line.
print_worst <- function(dg, what) {
  cat(sprintf("\n%s: largest R-hat %s, smallest bulk ESS %s, tail ESS %s\n", what,
              format_rhat(worst(dg[, "Rhat"], max)), format_ess(worst(dg[, "ESS_bulk"], min)),
              format_ess(worst(dg[, "ESS_tail"], min))))
}

# ---- formatting of tables --------------------------------------------------

# Each row formatted on its own, so that a coefficient of size 50 and one of
# size 0.5 both show `digits` significant digits without padding zeros.
format_rows <- function(m, digits) {
  out <- matrix("", nrow(m), ncol(m), dimnames = dimnames(m))
  for (i in seq_len(nrow(m))) out[i, ] <- format(m[i, ], digits = digits)
  out
}

format_ess <- function(e) ifelse(is.na(e), "NA", format(round(e), scientific = FALSE))

# The Rhat, ESS_bulk and ESS_tail columns of a table, as text.
format_diagnostics <- function(tab) {
  cbind(format_rhat(tab[, "Rhat"]), format_ess(tab[, "ESS_bulk"]),
        format_ess(tab[, "ESS_tail"]))
}
