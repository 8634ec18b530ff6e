example_cache <- new.env(parent = emptyenv())

#' A small fit for examples
#'
#' The fit that the help pages' examples share:
#' \code{mirvo(dist ~ speed, data = cars, nsweep = 1000, seed = 1)}, the
#' stopping distance of 50 cars against their speed, with two short chains.
#' It is made at the first call (about a second) and kept for the rest of
#' the session, so that many examples cost one fit. The chains are far too
#' short for trustworthy summaries, and printing them says so: a real
#' analysis runs the default \code{nsweep} or more.
#'
#' @param refresh make the fit afresh.
#' @return A \code{"mirvo"} fit.
#' @examples
#' fit <- example_fit()
#' coef(fit, tau = c(0.1, 0.5, 0.9))
#' @export
example_fit <- function(refresh = FALSE) {
  check_flag(refresh, "refresh")
  if (refresh || is.null(example_cache$fit)) {
    fit <- mirvo(dist ~ speed, data = datasets::cars, nsweep = 1000, seed = 1,
                 progress = FALSE)
    fit$call <- quote(mirvo(formula = dist ~ speed, data = cars, nsweep = 1000, seed = 1))
    example_cache$fit <- fit
  }
  example_cache$fit
}
