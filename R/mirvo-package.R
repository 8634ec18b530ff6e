#' mirvo: joint Bayesian linear quantile regression without crossing
#'
#' Fits the whole conditional quantile function of a response at once,
#' \deqn{Q(\tau | x) = \beta_0(\tau) + x'\beta(\tau),}
#' so that fitted quantile lines of different levels never cross over the
#' observed covariates. A compiled Markov chain Monte Carlo sampler draws from
#' the posterior. Start with \code{\link{mirvo}}; \code{\link{run_sampler}}
#' and \code{\link{quantile_curves}} are the low-level interfaces to the
#' compiled code.
#'
#' @docType package
#' @name mirvo-package
#' @aliases mirvo-package
#' @keywords internal
#' @useDynLib mirvo, .registration = TRUE, .fixes = "C_"
#' @importFrom coda as.mcmc as.mcmc.list mcmc mcmc.list gelman.diag effectiveSize
#' @importFrom stats coef fitted residuals nobs formula predict median quantile
#' @importFrom graphics plot
NULL
