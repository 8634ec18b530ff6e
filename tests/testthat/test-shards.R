# Fits on shards: the split and the draws depend on the seed alone, the
# combination is the weighted sum of the shards' draws, quantiles do not
# cross at the data, and the combined posterior is close to the whole fit's.

shard_data <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = runif(n))
  d$y <- 1 + 2 * d$x + (0.5 + d$x) * rnorm(n)
  d
}

shard_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache))
      cache <<- list(d = shard_data(300),
                     fit = mirvo_shards(y ~ x, data = shard_data(300), shards = 3,
                                        nsweep = 300, seed = 9, cores = 1))
    cache
  }
})

test_that("shards run as futures give the bits of shards in sequence", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  fx <- shard_fixture()
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  par <- mirvo_shards(y ~ x, data = fx$d, shards = 3, nsweep = 300, seed = 9, future = TRUE)
  expect_identical(par$shard, fx$fit$shard)
  expect_identical(lapply(par$fits, `[[`, "draws"), lapply(fx$fit$fits, `[[`, "draws"))
  taus <- c(0.1, 0.5, 0.9)
  expect_identical(mirvo:::coef_draws(par, taus), mirvo:::coef_draws(fx$fit, taus))
})

test_that("the rows are split at random into near-equal shards, from the seed", {
  fx <- shard_fixture()
  fit <- fx$fit
  expect_identical(sort(unique(fit$shard)), 1:3)
  expect_lte(diff(range(tabulate(fit$shard))), 1L)
  expect_identical(fit$sizes, tabulate(fit$shard))
  expect_equal(fit$weights, fit$sizes / 300)
  # each shard's fit has its shard's rows
  expect_equal(unname(fit$fits[[2]]$y), fx$d$y[fit$shard == 2])
  # another seed, another split; the caller's stream untouched
  set.seed(3)
  before <- runif(1)
  set.seed(3)
  other <- mirvo_shards(y ~ x, data = fx$d, shards = 3, nsweep = 20, seed = 10, cores = 1)
  expect_identical(runif(1), before)
  expect_false(identical(other$shard, fit$shard))
})

test_that("a combined draw is the weighted sum of the shards' draws", {
  fx <- shard_fixture()
  fit <- fx$fit
  taus <- c(0.2, 0.7)
  b <- mirvo:::coef_draws(fit, taus)
  parts <- lapply(fit$fits, mirvo:::coef_draws, tau = taus)
  expect_equal(unclass(b)[, , ], Reduce(`+`, Map(`*`, fit$weights, parts))[, , ],
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(attr(b, "chain"), rep(1:2, each = 150L))
  expect_equal(coef(fit, tau = 0.7), apply(b[, , 2], 2, median))
})

test_that("shards with more draws keep as many as the shortest, spread evenly", {
  d <- shard_data(300)
  fits <- list(mirvo(y ~ x, data = d[1:150, ], nsweep = 400, seed = 1, cores = 1),
               mirvo(y ~ x, data = d[151:300, ], nsweep = 600, seed = 2, cores = 1))
  comb <- mirvo:::combine_shards(fits, quote(f()), rep(1:2, each = 150), 1L)
  expect_identical(comb$ndraw, 200L)
  expect_identical(comb$kept[[1]], 1:200)
  kept <- as.integer(round(seq(1, 300, length.out = 200)))
  expect_identical(comb$kept[[2]], kept)
  b1 <- mirvo:::coef_draws(fits[[1]], 0.5)
  b2 <- mirvo:::coef_draws(fits[[2]], 0.5)
  b <- mirvo:::coef_draws(comb, 0.5)
  expect_equal(b[201:400, , 1], 0.5 * b1[201:400, , 1] + 0.5 * b2[300 + kept, , 1],
               ignore_attr = TRUE)
})

test_that("no two levels cross at the data in any combined draw", {
  fx <- shard_fixture()
  taus <- seq(0.02, 0.98, by = 0.02)
  b <- mirvo:::coef_draws(fx$fit, taus)
  Z <- cbind(1, fx$d$x)
  Q <- vapply(seq_along(taus), function(i) Z %*% t(b[, , i]), matrix(0, 300, dim(b)[1]))
  expect_true(all(Q[, , -1] >= Q[, , -length(taus)]))
  # the data's extreme rows lie outside the other shards' ranges, where
  # predict() warns that lines may cross (they do not in this fit)
  p <- suppressWarnings(predict(fx$fit, fx$d, tau = taus))
  expect_true(all(p[, -1] >= p[, -length(taus)]))
})

test_that("the methods read the combined draws", {
  fx <- shard_fixture()
  fit <- fx$fit
  expect_output(suppressWarnings(print(fit)), "3 shards: 300 responses")
  s <- suppressWarnings(summary(fit, tau = c(0.25, 0.75)))
  expect_identical(s$shards$responses, fit$sizes)
  expect_named(s$coefficients, c("0.25", "0.75"))
  expect_output(suppressWarnings(print(s)), "Shards")
  p <- predict(fit, data.frame(x = c(0.2, 0.8)), tau = 0.9, interval = "credible")
  expect_true(all(p[, "lower"] <= p[, "fit"] & p[, "fit"] <= p[, "upper"]))
  cdf <- predict(fit, data.frame(x = 0.5), type = "cdf", y = c(0, 2, 5))
  expect_true(all(diff(cdf) >= 0))
  expect_warning(predict(fit, data.frame(x = 3)), "outside the range")
  expect_error(predict(fit), "'newdata' is needed")
  pdf(nullfile())
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(fit), fit)
  expect_error(plot(fit, type = "trace"), "'type' must be one of")
  skip_if_not_installed("posterior")
  dr <- posterior::as_draws_df(fit, tau = 0.5)
  expect_identical(posterior::variables(dr), c("(Intercept)[tau=0.5]", "x[tau=0.5]"))
  expect_identical(posterior::nchains(dr), 2L)
})

test_that("bad arguments are refused with errors that name them", {
  d <- shard_data(300)
  cases <- list(
    list(quote(mirvo_shards(y ~ x, data = d)), "'shards'"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 1)), "'shards' must be a single integer >= 2"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 2.5)), "'shards' must be a single integer"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = NA)), "'shards' must be a single integer"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 4)), "fewer than 100 rows"),
    list(quote(mirvo_shards(y ~ x, data = as.matrix(d), shards = 2)), "'data' must be a data frame"),
    list(quote(mirvo_shards("y ~ x", data = d, shards = 2)), "'formula' must be a model formula"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 2, seed = -1)), "'seed'"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 2, future = NA)), "'future'"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 2, 100)), "must be named"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 2, nsweeps = 100)), "'nsweeps'"),
    list(quote(mirvo_shards(y ~ x, data = d, shards = 2, subset = x > 0.5, cores = 1,
                            nsweep = 10, burn = 20)), "shard 1 of 2: 'burn'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("the weights and subset of mirvo() are taken in each shard's rows", {
  d <- shard_data(300)
  d$w <- rep(1:3, 100)
  fit <- mirvo_shards(y ~ x, data = d, shards = 2, weights = w, subset = x < 0.9,
                      nsweep = 20, seed = 4, cores = 1)
  keep <- d$x < 0.9
  expect_identical(fit$sizes, c(sum(keep & fit$shard == 1), sum(keep & fit$shard == 2)))
  mass <- c(sum(d$w[keep & fit$shard == 1]), sum(d$w[keep & fit$shard == 2]))
  expect_equal(fit$weights, mass / sum(mass))
})

test_that("the combined posterior is close to the fit of the whole data", {
  d <- shard_data(4000, seed = 5)
  taus <- c(0.1, 0.5, 0.9)
  full <- mirvo(y ~ x, data = d, nsweep = 1000, seed = 2)
  sh <- mirvo_shards(y ~ x, data = d, shards = 4, nsweep = 1000, seed = 3)
  q <- function(b) apply(b, c(2, 3), quantile, c(0.05, 0.5, 0.95))
  bf <- mirvo:::coef_draws(full, taus)
  qf <- q(bf)
  qs <- q(mirvo:::coef_draws(sh, taus))
  # medians within a posterior sd (the consensus approximation and the Monte
  # Carlo error of some 100 effective draws), 90% bands of nearly one width
  expect_lt(max(abs(qs[2, , ] - qf[2, , ]) / apply(bf, c(2, 3), sd)), 1)
  ratio <- (qs[3, , ] - qs[1, , ]) / (qf[3, , ] - qf[1, , ])
  expect_true(all(ratio > 0.75 & ratio < 1.33))
})
