#' Draws of a mirvo fit as coda objects
#'
#' The kept draws of the coefficient functions at the levels \code{tau}, and
#' of the log posterior, as \pkg{coda} objects: \code{as.mcmc.list} gives one
#' chain per sampler chain, \code{as.mcmc} one chain. The generics come from
#' \pkg{coda}: attach it, or call \code{coda::as.mcmc.list(fit)}.
#'
#' @param x a \code{"mirvo"} fit.
#' @param tau quantile levels, strictly inside (0, 1).
#' @param chain which chain \code{as.mcmc} returns.
#' @param ... unused (a warning names any argument given here).
#' @return An \code{\link[coda]{mcmc.list}} or \code{\link[coda]{mcmc}}
#'   object with columns such as \code{"speed[tau=0.5]"} and
#'   \code{"logpost"}.
#' @examples
#' fit <- example_fit()
#' mc <- coda::as.mcmc.list(fit, tau = 0.5)
#' coda::gelman.diag(mc)
#' @method as.mcmc.list mirvo
#' @export
as.mcmc.list.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), ...) {
  warn_unused(..., fun = "as.mcmc.list")
  m <- mcmc_draws(x, tau)
  coda::mcmc.list(lapply(seq_len(dim(m)[2L]), function(k) chain_mcmc(x, m, k)))
}

#' @rdname as.mcmc.list.mirvo
#' @method as.mcmc mirvo
#' @export
as.mcmc.mirvo <- function(x, tau = c(0.1, 0.25, 0.5, 0.75, 0.9), chain = 1L, ...) {
  warn_unused(..., fun = "as.mcmc")
  if (!is_count(chain, 1) || chain > length(x$draws))
    stop(sprintf("'chain' must be a single integer in 1..%d", length(x$draws)),
         call. = FALSE)
  chain_mcmc(x, mcmc_draws(x, tau), as.integer(chain))
}

# Coefficients at tau and the log posterior: iterations x chains x variables.
mcmc_draws <- function(x, tau) {
  draws_array_bind(coef_array(x, check_tau(tau)),
                   raw_array(x)[, , "logpost", drop = FALSE])
}

chain_mcmc <- function(x, arr, k) {
  m <- matrix(arr[, k, ], dim(arr)[1L], dimnames = list(NULL, dimnames(arr)[[3L]]))
  st <- x$settings
  coda::mcmc(m, start = st$burn + st$thin, thin = st$thin)
}
