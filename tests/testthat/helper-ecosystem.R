# Fixtures of the tests of the diagnostics, draws, methods, predictions and
# plots.

# The fit reduced to the first kept draw of its first chain: a posterior of
# one point, whose conditional distribution can be checked exactly.
one_draw_fit <- function(fit = small_fit()) {
  first <- function(m) if (is.matrix(m)) m[, 1L, drop = FALSE] else if (length(m) > 1L) m[1L] else m
  one <- fit
  # (the quantile curves follow the draws)
  one$draws <- list(lapply(fit$draws[[1L]], first))
  one$settings$chains <- 1L
  one$settings$ndraw <- 1L
  one
}

# A fit whose least-squares intercept lies far above its quantile
# intercepts: three responses 60 above the line pull the mean, not the
# central quantiles.
outlier_fit <- function() {
  if (is.null(fixture_env$outlier)) {
    set.seed(5)
    d <- data.frame(x = runif(60))
    d$y <- 1 + 2 * d$x + rnorm(60, sd = 0.5)
    d$y[1:3] <- d$y[1:3] + 60
    fixture_env$outlier <- mirvo(y ~ x, data = d, nsweep = 400, chains = 2, seed = 3)
  }
  fixture_env$outlier
}

# Chains of an AR(1) process with a shift per chain, iterations x chains.
ar_chains <- function(n, chains, phi = 0.9, shift = 0.3, seed = 1) {
  set.seed(seed)
  draw <- function() if (phi == 0) stats::rnorm(n) else
    as.numeric(stats::arima.sim(list(ar = phi), n))
  matrix(vapply(seq_len(chains), function(k) draw() + k * shift, numeric(n)), n, chains)
}
