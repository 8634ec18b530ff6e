# More sweeps for a fit: extend_fit() and until = "converged".

test_that("extending a fit continues its chains and keeps the same bits however they run", {
  set.seed(5)
  d <- data.frame(x = runif(50))
  d$y <- 1 + d$x + rnorm(50)
  fit <- mirvo(y ~ x, data = d, nsweep = 400, seed = 9)
  more <- extend_fit(fit, nsweep = 200)
  expect_identical(more$settings$ndraw, fit$settings$ndraw + 200L)
  expect_identical(more$settings$nsweep, 600L)
  # the old draws are kept as they were, the new ones follow
  expect_identical(more$draws[[1]]$theta[, seq_len(fit$settings$ndraw)], fit$draws[[1]]$theta)
  expect_equal(ncol(more$curves[[2]]$q0), more$settings$ndraw)
  again <- extend_fit(fit, nsweep = 200, cores = 1)
  expect_identical(again$draws, more$draws)
  expect_error(extend_fit(fit, nsweep = 0), "'nsweep' must be")
  expect_error(extend_fit(list(), 10), "must be a \"mirvo\" fit")
})

test_that("until = \"converged\" runs on until the diagnostics pass or time runs out", {
  data(engel, package = "quantreg")
  fit <- mirvo(foodexp ~ income, data = engel, nsweep = 2000, seed = 1,
               until = "converged", time_limit = 60)
  tab <- mirvo:::convergence_table(mirvo:::coef_array(fit, seq(0.05, 0.95, by = 0.05)))
  expect_gt(fit$settings$nsweep, 2000L)
  expect_null(mirvo:::convergence_advice(tab, fit$settings))
  short <- mirvo(foodexp ~ income, data = engel, nsweep = 400, seed = 1,
                 until = "converged", time_limit = 0)
  expect_identical(short$settings$nsweep, 400L)
})
