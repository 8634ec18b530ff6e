#' Print a mirvo fit
#'
#' Shows the call, the size of the fit and the posterior medians of the
#' coefficient functions at a few levels.
#'
#' @param x a \code{"mirvo"} fit.
#' @param tau quantile levels to show.
#' @param digits number of significant digits.
#' @param ... unused.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- mirvo(dist ~ speed, data = cars, nsweep = 1000, seed = 1)
#' print(fit, tau = c(0.25, 0.75))
#' @export
print.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9),
                        digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  st <- x$settings
  cat(sprintf("Joint quantile regression: %d responses, %d chain(s) of %d draws\n\n",
              length(x$y), st$chains, st$ndraw))
  cf <- coef.mirvo(x, tau = tau)
  if (!is.matrix(cf)) cf <- cbind(cf)
  colnames(cf) <- tau_label(tau)
  cat("Posterior medians of the coefficient functions:\n")
  print(signif(cf, digits), ...)
  invisible(x)
}
