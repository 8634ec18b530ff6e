# The corner model, mirvo(rank = "full"): a corner curve per covariate.

rank_data <- local({
  set.seed(11)
  n <- 60
  d <- data.frame(x1 = runif(n), x2 = runif(n))
  d$y <- 1 + d$x1 - d$x2 + (0.5 + d$x1) * rnorm(n) + d$x2 * (rexp(n) - log(2))
  d
})

rank_fit <- local({
  fits <- list()
  function(rank, ...) {
    key <- paste(rank, ...)
    if (is.null(fits[[key]]))
      fits[[key]] <<- mirvo(y ~ x1 + x2, data = rank_data, seed = 3, nsweep = 600,
                            progress = FALSE, cores = 1, rank = rank, ...)
    fits[[key]]
  }
})

test_that("rank is 1 or \"full\", and the full rank refuses what it cannot fit", {
  for (bad in list(3, 0, "two", NA, c(1, 1)))
    expect_error(mirvo(y ~ x1 + x2, data = rank_data, nsweep = 10, rank = bad), "'rank'")
  w <- rep(1, nrow(rank_data))
  expect_error(mirvo(y ~ x1 + x2, data = rank_data, nsweep = 10, rank = "full", weights = w),
               "weights")
  expect_error(mirvo(y ~ x1 + x2, data = rank_data, nsweep = 10, rank = "full",
                     until = "converged"), "sweeps")
  expect_error(extend_fit(rank_fit("full"), 10), "rank = \"full\"")
})

test_that("rank = 1 is the default model, draw for draw", {
  f0 <- mirvo(y ~ x1 + x2, data = rank_data, seed = 3, nsweep = 600, progress = FALSE,
              cores = 1)
  expect_identical(f0$draws, rank_fit(1)$draws)
  # the number of covariates means the full rank
  expect_identical(mirvo(y ~ x1 + x2, data = rank_data, seed = 3, nsweep = 600,
                         progress = FALSE, cores = 1, rank = 2)$draws,
                   rank_fit("full")$draws)
})

test_that("a full-rank fit depends on its seed alone, however its chains run", {
  skip_on_os("windows")
  f2 <- mirvo(y ~ x1 + x2, data = rank_data, seed = 3, nsweep = 600, progress = FALSE,
              cores = 2, rank = "full")
  expect_identical(f2$draws, rank_fit("full")$draws)
})

test_that("the methods work for every rank", {
  nd <- rank_data[1:4, ]
  for (rank in list(1, "full")) {
    f <- rank_fit(rank)
    info <- paste("rank", rank)
    cf <- coef(f, tau = c(0.1, 0.5, 0.9))
    expect_equal(dim(cf), c(3L, 3L), info = info)
    q <- predict(f, newdata = nd, tau = c(0.1, 0.5, 0.9))
    expect_true(all(q[, 1] <= q[, 2] & q[, 2] <= q[, 3]), info = info)
    expect_true(all(is.finite(predict(f, newdata = nd, type = "cdf", y = 1))), info = info)
    # (600 sweeps do not converge: summary says so)
    expect_output(suppressWarnings(print(summary(f))), "x1", info = info)
    expect_length(fitted(f), nrow(rank_data))
    ll <- log_lik(f)
    expect_equal(dim(ll), c(2L * f$settings$ndraw, nrow(rank_data)), info = info)
    # the pointwise terms add up to the log-likelihoods the chains stored
    stored <- unlist(lapply(f$draws, function(d) mirvo:::response_scale_loglik(f, d$loglik)))
    expect_equal(rowSums(ll), stored, tolerance = 1e-8, info = info)
    dr <- posterior::as_draws_df(f)
    expect_true(all(c("x1[tau=0.5]", "x2[tau=0.9]") %in% names(dr)), info = info)
    expect_length(coda::as.mcmc.list(f), 2L)
    yrep <- posterior_predict(f, ndraws = 50, seed = 1)
    expect_equal(dim(yrep), c(50L, nrow(rank_data)), info = info)
    expect_true(all(is.finite(yrep)), info = info)
    grDevices::pdf(NULL)
    expect_silent(plot(f))
    grDevices::dev.off()
  }
  # one scale per corner
  expect_true(all(c("sigma0", "sigma1", "sigma2") %in% rownames(rank_fit("full")$draws[[1]]$theta)))
})

test_that("no two levels of a full-rank fit cross inside the data's box, draw by draw", {
  f <- rank_fit("full")
  taus <- seq(0.01, 0.99, by = 0.02)
  b <- mirvo:::coef_draws(f, taus)
  set.seed(5)
  # random points of the box of the covariates' ranges, and its corners
  box <- rbind(as.matrix(expand.grid(x1 = range(rank_data$x1), x2 = range(rank_data$x2))),
               cbind(x1 = runif(50, min(rank_data$x1), max(rank_data$x1)),
                     x2 = runif(50, min(rank_data$x2), max(rank_data$x2))))
  Z <- cbind(1, box)
  for (d in seq_len(dim(b)[1L])) {
    Q <- Z %*% b[d, , ]
    expect_true(all(Q[, -1L] >= Q[, -ncol(Q)] - 1e-9 * (1 + abs(Q[, -1L]))))
  }
  expect_no_warning(predict(f, newdata = as.data.frame(box), tau = 0.5))
  expect_warning(predict(f, newdata = data.frame(x1 = 3, x2 = 3), tau = 0.5), "outside")
})

test_that("the corner model is calibrated for K = 1, 2 and 3 (short run)", {
  for (K in 1:3) {
    s <- sbc_corner_setup(K)
    ranks <- do.call(rbind, lapply(seq_len(80), function(r)
      sbc_corner_replicate(s, seed = 2000 + r, thin = 10L, pilot = 600L)))
    ranks <- ranks[, !colnames(ranks) %in% c("lam0", "lam1")]
    p <- sbc_pvalues(ranks, 19)
    expect_true(all(p >= 0.001), info = paste("K", K, paste(names(p), signif(p, 2),
                                                          collapse = " ")))
  }
})
