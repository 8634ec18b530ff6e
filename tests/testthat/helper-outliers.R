# Data with gross outliers, and how far a fit's quantiles at the other rows
# lie from what those rows say (quantreg::rq on them).

# The data of a case: y = 1 + x + z + N(0, 1) at n rows, with the responses
# of the rows `out` moved to median(y) + mads * mad(y).
outlier_data <- function(n, mads, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n), z = rnorm(n))
  d$y <- 1 + d$x + d$z + rnorm(n)
  out <- seq_along(mads)
  d$y[out] <- stats::median(d$y) + mads * stats::mad(d$y)
  list(data = d, out = out)
}

# How far the fit's quantiles at the rows without outliers lie from rq's on
# those rows, in residual MADs of rq's median fit there: the largest and the
# mean distance over the rows, one column per level.  Also the largest
# R-hat of the coefficients at the levels, whether coef(), confint() and
# predict() are finite out to the extreme levels, and whether the predicted
# quantiles at every row (outliers included) increase with the level.
outlier_check <- function(fit, d, out, tau = c(0.25, 0.5, 0.75)) {
  clean <- d[-out, ]
  rq <- quantreg::rq(y ~ x + z, data = clean, tau = tau)
  scale <- stats::mad(stats::residuals(quantreg::rq(y ~ x + z, data = clean, tau = 0.5)))
  gap <- abs(as.matrix(predict(fit, clean, tau = tau)) - cbind(1, clean$x, clean$z) %*% coef(rq)) / scale
  ext <- c(0.001, 0.01, 0.99, 0.999)
  finite <- all(is.finite(coef(fit, tau = ext))) &&
    all(is.finite(unlist(confint(fit, tau = ext)))) &&
    all(is.finite(as.matrix(predict(fit, tau = ext)))) &&
    all(is.finite(as.matrix(predict(fit, tau = ext, interval = "credible"))))
  rhat <- posterior::summarise_draws(posterior::as_draws_array(mirvo:::coef_array(fit, tau)),
                                     "rhat")$rhat
  Q <- as.matrix(predict(fit, tau = c(ext[1:2], 0.25, 0.5, 0.75, ext[3:4])))
  step <- Q[, -1L, drop = FALSE] - Q[, -ncol(Q), drop = FALSE]
  list(max_gap = apply(gap, 2, max), mean_gap = colMeans(gap), rhat = max(rhat),
       finite = finite, monotone = all(step >= -1e-9 * (1 + abs(Q[, -1L]))))
}
