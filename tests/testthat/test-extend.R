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
  expect_equal(ncol(mirvo:::fit_curves(more)[[2]]$q0), more$settings$ndraw)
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

test_that("a fit runs until converged unless a length is asked for", {
  cases <- list(
    # nsweep, until, rank -> until, nsweep
    list(NULL, NULL, 1, "converged", 4000L),
    list(NULL, "sweeps", 1, "sweeps", 20000L),
    list(NULL, "conv", 1, "converged", 4000L),
    list(500, NULL, 1, "sweeps", 500),
    list(500, "converged", 1, "converged", 500),
    # the corner model runs until converged too, from a longer first run
    list(NULL, NULL, "full", "converged", 20000L),
    list(NULL, "sweeps", "full", "sweeps", 20000L),
    list(500, NULL, "full", "sweeps", 500),
    list(NULL, "converged", "full", "converged", 20000L),
    list(NULL, NULL, 2L, "converged", 20000L))
  for (cs in cases)
    expect_identical(mirvo:::default_run_length(cs[[1]], cs[[2]], cs[[3]]),
                     list(until = cs[[4]], nsweep = cs[[5]]))
  expect_error(mirvo:::default_run_length(NULL, "forever", 1), "'until' must be one of")
})

test_that("until = \"converged\" passes through sweep counts fixed by the seed and stops at its cap", {
  set.seed(2)
  d <- data.frame(x = runif(40))
  d$y <- 1 + d$x + rnorm(40)
  run <- function(...) mirvo(y ~ x, data = d, nsweep = 200, seed = 4, until = "converged",
                             time_limit = Inf, progress = FALSE, ...)
  first <- mirvo(y ~ x, data = d, nsweep = 200, seed = 4, progress = FALSE)
  # 100 kept sweeps are too few: the first extension's size follows from their ESS
  more <- mirvo:::next_extension(first, Inf)
  expect_gt(more, 0L)
  capped <- run(max_sweeps = 200 + more)
  expect_identical(capped$settings$nsweep, 200L + more)
  expect_identical(capped$draws, extend_fit(first, more, progress = FALSE)$draws)
  # a cap between two checkpoints cuts the extension there
  cut <- run(max_sweeps = 200 + more %/% 2L)
  expect_identical(cut$settings$nsweep, 200L + more %/% 2L)
  # with a higher cap the fit goes on from the same checkpoint, the same bits
  # however its chains run
  longer <- run(max_sweeps = 200 + 2 * more, cores = 1)
  expect_identical(longer$settings$nsweep, 200L + 2L * more)
  kept <- seq_len(capped$settings$ndraw)
  expect_identical(lapply(longer$draws, function(ch) ch$theta[, kept]),
                   lapply(capped$draws, `[[`, "theta"))
  expect_identical(run(max_sweeps = 200 + 2 * more, cores = 2)$draws, longer$draws)
  if (requireNamespace("future", quietly = TRUE) &&
      requireNamespace("future.apply", quietly = TRUE)) {
    old_plan <- future::plan(future::sequential)
    on.exit(future::plan(old_plan), add = TRUE)
    expect_identical(run(max_sweeps = 200 + 2 * more, future = TRUE)$draws, longer$draws)
  }
  # a cap at or below the first run's sweeps leaves it alone
  expect_identical(run(max_sweeps = 200)$draws, first$draws)
  expect_error(run(max_sweeps = 0), "'max_sweeps' must be")
  expect_error(mirvo(y ~ x, data = d, nsweep = 200, until = "converged", time_limit = -1),
               "'time_limit' must be")
})

test_that("an extension aims at 400 effective draws, from a quarter of the kept sweeps for large fits", {
  # worst bulk ESS, large-data plan, share of the kept sweeps
  cases <- list(list(200, FALSE, 1), list(200, TRUE, 1), list(380, FALSE, 0.5),
                list(380, TRUE, 0.25), list(300, TRUE, 1 / 3), list(50, TRUE, 4),
                list(NA_real_, FALSE, 1), list(0, TRUE, 1), list(Inf, TRUE, 1))
  for (cs in cases)
    expect_equal(mirvo:::extension_growth(cs[[1]], cs[[2]]), cs[[3]], info = deparse(cs))
})

test_that("the time limit holds for the first extension and for one that runs into it", {
  set.seed(1)
  d <- data.frame(x = runif(300))
  d$y <- 1 + 2 * d$x + rnorm(300)
  # 50 draws from 2,500 kept sweeps: the first extension would be 10,000 sweeps
  fit <- mirvo(y ~ x, data = d, nsweep = 5000, thin = 50, seed = 1)
  short <- mirvo(y ~ x, data = d, nsweep = 5000, thin = 50, seed = 1,
                 until = "converged", time_limit = 0.05)
  # judged from the sweeps so far, the extension would not end in time
  expect_identical(short$settings$rounds, 1L)
  expect_identical(short$draws, fit$draws)
  # an extension started as if it were free is stopped at the limit and left out
  secs <- system.time(
    stopped <- mirvo:::extend_until_converged(fit, 0.3, FALSE, per_sweep = 0))[["elapsed"]]
  expect_identical(stopped$settings$rounds, 1L)
  expect_identical(stopped$draws, fit$draws)
  expect_lt(secs, 0.3 + 3)
  # the fit a time limit leaves is the one whose cap is its sweeps
  expect_identical(mirvo:::extend_until_converged(fit, Inf, FALSE, max_sweeps = 5000)$draws,
                   stopped$draws)
})

test_that("extensions and log_lik read the data the chains of the fit ran on, bit for bit", {
  set.seed(8)
  n <- 60
  # scales far from 1, tied covariate rows, censoring and weights
  d <- data.frame(x = 1e7 * round(runif(n), 1), z = 3e-5 * rnorm(n))
  d$z[1:10] <- d$z[11:20]
  d$x[1:10] <- d$x[11:20]
  d$y <- 1e4 * (1 + d$x / 1e7 + rnorm(n))
  # observed, right-censored and interval-censored responses
  d$hi <- d$y + rep(c(0, NA, 1e4), length.out = n)
  d$w <- rep(1:3, length.out = n)
  fit <- mirvo(survival::Surv(y, hi, type = "interval2") ~ x + z, data = d, weights = w,
               nsweep = 20, seed = 3)
  chains <- mirvo:::chain_data(mirvo:::mirvo_data(fit$call, environment())$g)
  expect_identical(mirvo:::internal_data(fit)[names(chains)], chains)
})
