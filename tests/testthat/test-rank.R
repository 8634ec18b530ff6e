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

test_that("rank is 1 or \"full\", and the full rank refuses the smooth likelihood", {
  for (bad in list(3, 0, "two", NA, c(1, 1)))
    expect_error(mirvo(y ~ x1 + x2, data = rank_data, nsweep = 10, rank = bad), "'rank'")
  expect_error(mirvo(y ~ x1 + x2, data = rank_data, nsweep = 10, rank = "full",
                     likelihood = "smooth"), "grid likelihood")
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

test_that("a full-rank fit extends as rank one does, the same bits however its chains run", {
  f <- rank_fit("full")
  more <- extend_fit(f, nsweep = 200, cores = 2)
  expect_identical(more$settings$ndraw, f$settings$ndraw + 200L)
  expect_identical(more$settings$nsweep, 800L)
  old <- seq_len(f$settings$ndraw)
  expect_identical(more$draws[[2]]$theta[, old], f$draws[[2]]$theta)
  expect_identical(more$draws[[1]]$q[, old], f$draws[[1]]$q)
  expect_identical(extend_fit(f, nsweep = 200, cores = 1)$draws, more$draws)
  # an extension continues each chain from its last state, with its proposals
  twice <- extend_fit(more, nsweep = 100, cores = 1)
  expect_identical(twice$settings$rounds, 3L)
  expect_identical(twice$draws[[1]]$theta[, seq_len(more$settings$ndraw)], more$draws[[1]]$theta)
  ll <- log_lik(twice)
  stored <- unlist(lapply(twice$draws, function(d) mirvo:::response_scale_loglik(twice, d$loglik)))
  expect_equal(rowSums(ll), stored, tolerance = 1e-8)
  # until = "converged" extends, and without time for it keeps the fit as run
  short <- mirvo(y ~ x1 + x2, data = rank_data, seed = 3, nsweep = 600, progress = FALSE,
                 cores = 1, rank = "full", until = "converged", time_limit = 0)
  expect_identical(short$draws, f$draws)
  longer <- mirvo(y ~ x1 + x2, data = rank_data, seed = 3, nsweep = 600, progress = FALSE,
                  cores = 1, rank = "full", until = "converged", time_limit = 4)
  expect_gt(longer$settings$nsweep, 600L)
  expect_identical(longer$draws[[1]]$theta[, old], f$draws[[1]]$theta)
  # without nsweep it runs until converged, as rank one does, from a first
  # run of 20,000 sweeps (kept as run without time for more): the draws of
  # a fixed length of 20,000
  first <- mirvo(y ~ x1 + x2, data = rank_data, seed = 3, progress = FALSE, cores = 1,
                 rank = 2, time_limit = 0)
  expect_identical(first$settings$nsweep, 20000L)
  expect_identical(first$draws, mirvo(y ~ x1 + x2, data = rank_data, seed = 3, progress = FALSE,
                                      cores = 1, rank = "full", until = "sweeps")$draws)
})

test_that("full-rank weights multiply the terms, and weights of 1 are none", {
  d <- rank_data
  n <- nrow(d)
  w <- rep(c(1, 2, 0.5), length.out = n)
  # weights of 1 are no weights, bit for bit
  f1 <- mirvo(y ~ x1 + x2, data = d, weights = rep(1, n), seed = 3, nsweep = 600,
              progress = FALSE, cores = 1, rank = "full")
  expect_identical(f1$draws, rank_fit("full")$draws)
  fw <- mirvo(y ~ x1 + x2, data = d, weights = w, seed = 3, nsweep = 600, progress = FALSE,
              cores = 1, rank = "full")
  llw <- log_lik(fw)
  plain <- fw
  plain$weights <- NULL
  expect_equal(llw, log_lik(plain) * rep(w, each = nrow(llw)), ignore_attr = TRUE)
  stored <- unlist(lapply(fw$draws, function(x) mirvo:::response_scale_loglik(fw, x$loglik)))
  expect_equal(rowSums(llw), stored, tolerance = 1e-8)
})

test_that("full-rank censored responses score the probabilities of their ranges", {
  skip_if_not_installed("survival")
  d <- rank_data
  n <- nrow(d)
  # right-, left- and interval-censored responses beside observed ones
  d$lo <- d$y
  d$hi <- d$y + rep(c(0, NA, 0.5, 0), length.out = n)
  d$lo[seq(4, n, by = 4)] <- -Inf
  d$hi[seq(4, n, by = 4)] <- d$y[seq(4, n, by = 4)]
  fc <- mirvo(survival::Surv(lo, hi, type = "interval2") ~ x1 + x2, data = d, seed = 3,
              nsweep = 600, progress = FALSE, cores = 1, rank = "full")
  expect_setequal(unique(fc$censoring$kind), 0:3)
  llc <- log_lik(fc)
  stored <- unlist(lapply(fc$draws, function(x) mirvo:::response_scale_loglik(fc, x$loglik)))
  expect_equal(rowSums(llc), stored, tolerance = 1e-8)
  # each censored term is the probability of its range under the draw's
  # distribution function, as predict() inverts it on a finer grid
  kind <- fc$censoring$kind
  yu <- ifelse(kind == 3L, fc$censoring$upper, fc$y)
  for (at in c(1L, 150L, 300L)) {
    one <- fc
    one$draws <- lapply(fc$draws[1], function(x) lapply(x, function(v)
      if (is.matrix(v)) v[, at, drop = FALSE] else v[at]))
    one$settings$chains <- 1L
    Fy <- diag(predict(one, d, type = "cdf", y = fc$y))
    Fu <- diag(predict(one, d, type = "cdf", y = yu))
    p <- unname(exp(llc[at, ]))
    expect_equal(p[kind == 1L], 1 - Fy[kind == 1L], tolerance = 0.01)
    expect_equal(p[kind == 2L], Fy[kind == 2L], tolerance = 0.01)
    expect_equal(p[kind == 3L], Fu[kind == 3L] - Fy[kind == 3L], tolerance = 0.01)
  }
})

test_that("the corner model with censored responses is calibrated (short run)", {
  s <- sbc_corner_setup(2, censor = TRUE)
  ranks <- do.call(rbind, lapply(seq_len(80), function(r)
    sbc_corner_replicate(s, seed = 3000 + r, thin = 10L, pilot = 600L)))
  ranks <- ranks[, !colnames(ranks) %in% c("lam0", "lam1")]
  p <- sbc_pvalues(ranks, 19)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})
