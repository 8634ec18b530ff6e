# The plan of a fit with many responses: the smooth likelihood with the nuts
# move when neither the likelihood nor the moves are given, at or above a
# number of responses (here lowered through the option mirvo.large_data).

test_that("a fit at the threshold takes the large-data plan unless the user chose", {
  set.seed(8)
  d <- data.frame(x1 = runif(40), x2 = rnorm(40))
  d$y <- 1 + d$x1 + 0.5 * d$x2 + rnorm(40)
  old <- options(mirvo.large_data = 40)
  on.exit(options(old))
  fit <- mirvo(y ~ x1 + x2, data = d, nsweep = 60, seed = 2, progress = FALSE)
  expect_true(isTRUE(fit$settings$large_data))
  expect_identical(fit$settings$likelihood, "smooth")
  plan <- fit$settings$plan
  expect_identical(unlist(plan[c("nuts", "block", "direction", "bandwidth", "warmup",
                                 "direction_fit", "spread")]),
                   c(nuts = 1L, block = 0L, direction = 6L, bandwidth = 3L, warmup = 2L,
                     direction_fit = 1L, spread = 1L))
  # the same draws as asking for that plan (the plan is all that changes)
  asked <- mirvo(y ~ x1 + x2, data = d, nsweep = 60, seed = 2, progress = FALSE,
                 likelihood = "smooth", moves = list(nuts = 1, block = 0, direction = 6,
                                                     bandwidth = 3, warmup = 2,
                                                     direction_fit = 1, spread = 1))
  expect_identical(fit$draws, asked$draws)
  expect_null(asked$settings$large_data)
  # what the user gives always wins: a likelihood, moves, or both
  cases <- list(list(likelihood = "grid"), list(likelihood = "smooth"),
                list(moves = list(block = 4)))
  for (a in cases) {
    f <- do.call(mirvo, c(list(y ~ x1 + x2, data = d, nsweep = 20, seed = 2, progress = FALSE),
                          a))
    expect_null(f$settings$large_data)
    expect_identical(f$settings$plan$nuts, 0L, info = deparse(a))
    expect_identical(f$settings$likelihood, if (is.null(a$likelihood)) "grid" else a$likelihood)
  }
  # below the threshold, and for a base whose tails the smooth likelihood
  # does not score, nothing changes
  options(mirvo.large_data = 41)
  below <- mirvo(y ~ x1 + x2, data = d, nsweep = 20, seed = 2, progress = FALSE)
  options(mirvo.large_data = 40)
  expect_null(below$settings$large_data)
  expect_identical(below$settings$likelihood, "grid")
  expect_identical(below$draws, mirvo(y ~ x1 + x2, data = d, nsweep = 20, seed = 2,
                                      progress = FALSE, likelihood = "grid")$draws)
})

test_that("the large-data plan's first run is shorter, and a fit of one covariate takes it too", {
  set.seed(9)
  d <- data.frame(x = runif(30))
  d$y <- 1 + d$x + rnorm(30)
  old <- options(mirvo.large_data = 10)
  on.exit(options(old))
  expect_identical(mirvo:::default_run_length(NULL, NULL, 1, mirvo:::large_data_first_run),
                   list(until = "converged", nsweep = 1000L))
  fit <- mirvo(y ~ x, data = d, nsweep = 40, seed = 1, progress = FALSE)
  expect_true(isTRUE(fit$settings$large_data))
  expect_identical(fit$settings$nsweep, 40L)
  expect_identical(fit$settings$burn, 20L)
  expect_true(all(is.finite(unlist(fit$draws$theta))))
  # the first run without nsweep burns in 300 of its sweeps; the user's
  # burn wins
  first <- mirvo(y ~ x, data = d, seed = 1, progress = FALSE, max_sweeps = 1000)
  expect_identical(c(first$settings$nsweep, first$settings$burn), c(1000L, 300L))
  expect_identical(mirvo(y ~ x, data = d, seed = 1, progress = FALSE, max_sweeps = 1000,
                         burn = 450)$settings$burn, 450L)
})

test_that("the large-data plan's nuts move, its early first window and its direction moves are calibrated (short run)", {
  # the pilot adapts with the first slow window after 10 + 15 transitions;
  # the direction and the bandwidths moved 6 and 3 times a sweep
  p <- sbc_large_plan_pvalues(warmup = 1)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})

test_that("the large-data plan's fitted direction proposal is kept from the burn-in on", {
  set.seed(4)
  d <- data.frame(x1 = runif(60), x2 = rnorm(60), x3 = rnorm(60))
  d$y <- 1 + d$x1 + 0.5 * d$x2 + (1 + d$x1) * rnorm(60)
  old <- options(mirvo.large_data = 40)
  on.exit(options(old))
  fit <- mirvo(y ~ x1 + x2 + x3, data = d, nsweep = 90, burn = 60, seed = 3, progress = FALSE)
  # the mean direction, the tangent coordinates' mean and covariance
  dfit <- fit$resume[[1]]$block$direction_fit
  expect_length(dfit, 3 + 2 + 4)
  expect_equal(sum(dfit[1:3]^2), 1)
  expect_true(all(fit$acceptance[, "direction_fit"] > 0))
  # the extensions draw from the same fit, alike however they run
  more <- extend_fit(fit, nsweep = 20)
  again <- extend_fit(fit, nsweep = 20, cores = 1)
  expect_identical(again$draws, more$draws)
  expect_identical(more$resume[[1]]$block$direction_fit, dfit)
  # with too short a burn-in to fit, every direction move steps
  short <- mirvo(y ~ x1 + x2 + x3, data = d, nsweep = 30, burn = 20, seed = 3, progress = FALSE)
  expect_length(short$resume[[1]]$block$direction_fit, 0)
  expect_true(all(short$acceptance[, "direction_fit"] == 0))
  # the switches take 0 or 1
  for (nm in c("direction_fit", "spread")) {
    expect_error(mirvo(y ~ x1 + x2 + x3, data = d, nsweep = 10, likelihood = "smooth",
                       moves = stats::setNames(list(2L), nm), progress = FALSE),
                 sprintf("'moves\\$%s' must be at most 1", nm))
    expect_error(mirvo(y ~ x1 + x2 + x3, data = d, nsweep = 10, likelihood = "smooth",
                       moves = stats::setNames(list(-1L), nm), progress = FALSE),
                 sprintf("moves\\$%s", nm))
  }
})
