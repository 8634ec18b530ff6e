# The smooth likelihood (likelihood = "smooth"): its choice, what a fit
# keeps of it, and its calibration (helper-sbc.R).

test_that("the likelihood is a checked choice, kept with the fit", {
  expect_error(mirvo(dist ~ speed, data = cars, nsweep = 10, likelihood = "spline"),
               "'likelihood' must be one of")
  expect_error(mirvo(dist ~ speed, data = cars, nsweep = 10, likelihood = NA),
               "'likelihood' must be one of")
  expect_error(mirvo(dist ~ speed, data = cars, nsweep = 10, base = "clamped_cauchy",
                     likelihood = "smooth"), "needs a base whose tails")
  fit <- mirvo(dist ~ speed, data = cars, nsweep = 10, burn = 5, seed = 1)
  expect_identical(fit$settings$likelihood, "grid")
})

test_that("a smooth fit's pointwise log-likelihood, extension and predictions use it", {
  fit <- mirvo(dist ~ speed, data = cars, nsweep = 400, burn = 200, chains = 1, seed = 3,
               likelihood = "smooth")
  expect_identical(fit$settings$likelihood, "smooth")
  ll <- log_lik(fit)
  d <- fit$draws[[1]]
  # the sampler's own totals, moved to the response's scale
  expect_equal(rowSums(ll), mirvo:::response_scale_loglik(fit, d$loglik), tolerance = 1e-10)
  # the grid likelihood of the same draws differs
  grid <- fit
  grid$base$smooth <- FALSE
  expect_false(isTRUE(all.equal(rowSums(log_lik(grid)), rowSums(ll))))
  longer <- extend_fit(fit, 100)
  expect_identical(longer$settings$likelihood, "smooth")
  expect_equal(rowSums(log_lik(longer)),
               mirvo:::response_scale_loglik(longer, unlist(lapply(longer$draws, `[[`, "loglik"))),
               tolerance = 1e-10)
  pp <- posterior_predict(fit, ndraws = 20)
  expect_true(all(is.finite(pp)))
})

test_that("the smooth quantile function runs through the grid quantiles and its tails", {
  base <- mirvo:::make_base("logistic")
  smooth <- base
  smooth$smooth <- TRUE
  q <- seq(0, 1, length.out = 11)^1.3
  q1 <- seq(0, 1, length.out = 11)
  u <- matrix(c(0.02, 0.1, 0.35, 0.5, 0.9, 0.97))
  w0 <- rep(0.7, nrow(u)); w1 <- rep(0.4, nrow(u))
  grid <- mirvo:::cell_quantile(u, base, matrix(q), matrix(q1), w0, w1, NULL)
  sm <- mirvo:::cell_quantile(u, smooth, matrix(q), matrix(q1), w0, w1, NULL)
  # the same at grid levels and in the outer cells, not between grid levels
  expect_equal(sm[c(2, 4, 5)], grid[c(2, 4, 5)], tolerance = 1e-12)
  expect_equal(sm[c(1, 6)], grid[c(1, 6)], tolerance = 1e-12)
  expect_false(isTRUE(all.equal(sm[3], grid[3])))
  lev <- matrix(seq(0.001, 0.999, length.out = 999))
  s <- mirvo:::cell_quantile(lev, smooth, matrix(q), matrix(q1), rep(0.7, 999), rep(0.4, 999),
                             NULL)
  expect_true(all(diff(s) > 0))
})

test_that("the sampler of the smooth likelihood is calibrated (short run)", {
  plan <- list(plan = list(node = 1L, bandwidth = 1L, projection = 0L, base = 1L, block = 3L,
                           direction = 1L))
  s <- sbc_setup("lambda")
  s$base$smooth <- TRUE
  ranks <- sbc_ranks(s, 120, thin = 10L, control = plan, pilot = 1000L)
  p <- sbc_pvalues(ranks, 19)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})
