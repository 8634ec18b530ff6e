# The no-U-turn move of the block coordinates under the smooth likelihood:
# its calibration, its checks and its reproducibility in pieces.

test_that("the nuts move of the smooth likelihood is calibrated (short run)", {
  # node values, intercept, coefficient and scales by the nuts move, the
  # bandwidths by their Metropolis moves in the same sweep
  plan <- list(plan = list(node = 0L, bandwidth = 1L, projection = 0L, base = 0L, block = 0L,
                           direction = 0L, nuts = 1L))
  s <- sbc_setup("logistic")
  s$base$smooth <- TRUE
  ranks <- sbc_ranks(s, 80, thin = 5L, control = plan, pilot = 300L)
  p <- sbc_pvalues(ranks, 19)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})

test_that("the nuts move on the lambda base's tail weights and a pivot plane is calibrated (short run)", {
  # the tail weights on the logit scale of their range, the intercept and
  # coefficient those of the quantile plane at 0.05
  plan <- list(plan = list(node = 0L, bandwidth = 1L, projection = 0L, base = 0L, block = 0L,
                           direction = 0L, nuts = 1L, pivot = 2L))
  s <- sbc_setup("lambda")
  s$base$smooth <- TRUE
  ranks <- sbc_ranks(s, 60, thin = 5L, control = plan, pilot = 300L)
  p <- sbc_pvalues(ranks, 19)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})

test_that("the nuts move's burn-in from the curvature is calibrated (short run)", {
  # the large-data plan's moves; the pilot's metric from the curvature once
  # the chain has arrived, its windows shrunk toward that
  p <- sbc_large_plan_pvalues(warmup = 2)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})

test_that("the direction drawn from its fit, with the scales carried along, is calibrated (short run)", {
  # the large-data plan's direction moves: every second one drawn from the
  # pilot's fit of the direction, all carrying the two scales along
  p <- sbc_large_plan_pvalues(warmup = 2, direction_fit = 1L, spread = 1L)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})

test_that("the nuts move needs the smooth likelihood, and its fits extend alike however they run", {
  set.seed(5)
  d <- data.frame(x = runif(60))
  d$y <- 1 + d$x + rnorm(60)
  expect_error(mirvo(y ~ x, data = d, nsweep = 10, base = "logistic", moves = list(nuts = 1)),
               "'moves\\$nuts' needs 'likelihood = \"smooth\"'")
  fit <- mirvo(y ~ x, data = d, nsweep = 300, seed = 3, base = "logistic", likelihood = "smooth",
               moves = list(nuts = 1, block = 0), progress = FALSE)
  # the rate of the nuts move is its mean acceptance statistic, adapted to 0.8
  expect_true(all(fit$acceptance[, "nuts"] > 0.6))
  # what the trajectories of the kept sweeps did, and the tuning they kept
  counts <- fit$resume[[1]]$block$nuts_counts
  expect_identical(counts[["transitions"]], 150)
  expect_gte(counts[["leapfrogs"]], counts[["transitions"]])
  expect_gt(fit$resume[[1]]$block$nuts_step, 0)
  # the node values, the intercept, one coefficient and two log scales
  d <- length(fit$resume[[1]]$state$omega) + 4L
  expect_identical(dim(fit$resume[[1]]$block$nuts_metric), c(d, d))
  more <- extend_fit(fit, nsweep = 100)
  again <- extend_fit(fit, nsweep = 100, cores = 1)
  expect_identical(again$draws, more$draws)
  expect_identical(more$draws[[1]]$theta[, seq_len(fit$settings$ndraw)], fit$draws[[1]]$theta)
})

test_that("the nuts move moves the lambda base's tail weights too", {
  set.seed(2)
  d <- data.frame(x = runif(60))
  d$y <- 1 + d$x + stats::rt(60, 4)
  fit <- mirvo(y ~ x, data = d, nsweep = 200, seed = 4, chains = 1, likelihood = "smooth",
               moves = list(nuts = 1, block = 0), progress = FALSE)
  lam <- fit$draws[[1]]$lam
  expect_gt(length(unique(lam[1, ])), 50)
  expect_gt(length(unique(lam[2, ])), 50)
})
