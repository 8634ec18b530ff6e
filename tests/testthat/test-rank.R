# The corner model, mirvo(rank = K > 1): a corner curve per covariate
# (rank "full") or per leading principal direction of the covariates.

rank_data <- local({
  set.seed(11)
  n <- 60
  d <- data.frame(x1 = runif(n), x2 = runif(n))
  d$y <- 1 + d$x1 - d$x2 + (0.5 + d$x1) * rnorm(n) + d$x2 * (rexp(n) - log(2))
  d
})

# Three covariates, x3 correlated with x1, for the ranks between 1 and full.
rank3_law <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = runif(n), x2 = runif(n), x3 = runif(n))
  d$x3 <- d$x3 + 0.6 * d$x1
  d$y <- 1 + d$x1 + (0.5 + d$x2) * rnorm(n) + d$x3 * (rexp(n) - 1)
  d
}
rank3_data <- rank3_law(60, 12)

# Fits of 600 sweeps (seed 3, chains in turn) of y on every other column
# of data, made once per rank and arguments.
rank_fits <- function(data) {
  fits <- list()
  form <- stats::reformulate(setdiff(names(data), "y"), "y")
  function(rank, ...) {
    key <- paste(rank, ...)
    if (is.null(fits[[key]]))
      fits[[key]] <<- mirvo(form, data = data, seed = 3, nsweep = 600,
                            progress = FALSE, cores = 1, rank = rank, ...)
    fits[[key]]
  }
}
rank_fit <- rank_fits(rank_data)
rank3_fit <- rank_fits(rank3_data)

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
  cases <- list(list(fit = rank_fit(1), data = rank_data, info = "rank 1 of 2",
                     model = "Model: rank 1 \\(two curves along one learned direction\\)"),
                list(fit = rank_fit("full"), data = rank_data, info = "rank full of 2",
                     model = "Model: full rank \\(3 corner curves"),
                list(fit = rank3_fit(2), data = rank3_data, info = "rank 2 of 3",
                     model = "Model: rank 2 \\(3 corner curves on the covariates' 2 leading"))
  for (cs in cases) {
    f <- cs$fit
    info <- cs$info
    nvar <- ncol(cs$data) - 1L
    nd <- cs$data[1:4, ]
    cf <- coef(f, tau = c(0.1, 0.5, 0.9))
    expect_equal(dim(cf), c(nvar + 1L, 3L), info = info)
    q <- predict(f, newdata = nd, tau = c(0.1, 0.5, 0.9))
    expect_true(all(q[, 1] <= q[, 2] & q[, 2] <= q[, 3]), info = info)
    expect_true(all(is.finite(predict(f, newdata = nd, type = "cdf", y = 1))), info = info)
    # (600 sweeps do not converge: summary says so)
    expect_output(suppressWarnings(print(summary(f))), "x1", info = info)
    expect_output(suppressWarnings(print(f)), "x1", info = info)
    # both name the model
    expect_output(suppressWarnings(print(summary(f))), cs$model, info = info)
    expect_output(suppressWarnings(print(f)), paste0(cs$model, ".*grid likelihood"), info = info)
    expect_length(fitted(f), nrow(cs$data))
    ll <- log_lik(f)
    expect_equal(dim(ll), c(2L * f$settings$ndraw, nrow(cs$data)), info = info)
    # the pointwise terms add up to the log-likelihoods the chains stored
    stored <- unlist(lapply(f$draws, function(d) mirvo:::response_scale_loglik(f, d$loglik)))
    expect_equal(rowSums(ll), stored, tolerance = 1e-8, info = info)
    dr <- posterior::as_draws_df(f)
    expect_true(all(c("x1[tau=0.5]", "x2[tau=0.9]") %in% names(dr)), info = info)
    expect_length(coda::as.mcmc.list(f), 2L)
    td <- generics::tidy(f, tau = c(0.1, 0.9))
    expect_equal(nrow(td), 2L * (nvar + 1L), info = info)
    expect_equal(td$estimate, as.vector(coef(f, tau = c(0.1, 0.9))), info = info)
    yrep <- posterior_predict(f, ndraws = 50, seed = 1)
    expect_equal(dim(yrep), c(50L, nrow(cs$data)), info = info)
    expect_true(all(is.finite(yrep)), info = info)
    grDevices::pdf(NULL)
    expect_silent(plot(f))
    grDevices::dev.off()
  }
  # one scale per corner
  expect_true(all(c("sigma0", "sigma1", "sigma2") %in% rownames(rank_fit("full")$draws[[1]]$theta)))
})

test_that("a rank between 1 and full has a corner per leading principal direction, fixed at the fit", {
  f <- rank3_fit(2)
  expect_identical(f$rank$rank, 2L)
  expect_identical(rownames(f$draws[[1]]$theta),
                   c("mu0", "x1", "x2", "x3", "sigma0", "sigma1", "sigma2"))
  # the leading two eigenvectors of the covariance of the internal-scale
  # covariates, each with its largest loading positive
  sc <- f$scaling
  Xs <- scale(f$x, center = sc$x_center, scale = sc$x_scale)
  E <- eigen(stats::cov(Xs), symmetric = TRUE)$vectors[, 1:2]
  W <- f$rank$design$directions
  expect_equal(dim(W), c(3L, 2L))
  expect_equal(abs(unname(crossprod(W, E))), diag(2), tolerance = 1e-8)
  expect_true(all(apply(W, 2L, function(v) v[which.max(abs(v))] > 0)))
  # the corner weights of the rows: non-negative, summing to 1, linear in x
  wt <- mirvo:::corner_weights(f$rank$design, Xs)
  expect_true(all(wt >= -1e-12))
  expect_equal(rowSums(wt), rep(1, nrow(Xs)))
  expect_equal(unname(lm.fit(cbind(1, Xs), wt)$residuals), matrix(0, nrow(Xs), 3L),
               tolerance = 1e-10)
  # the number of covariates is the full rank, draw for draw
  expect_identical(rank3_fit(3)$draws, rank3_fit("full")$draws)
  expect_null(rank3_fit("full")$rank$design$directions)
  for (bad in list(4, 0, -1, 1.5, "two", NA, c(1, 2), TRUE))
    expect_error(mirvo(y ~ x1 + x2 + x3, data = rank3_data, nsweep = 10, rank = bad),
                 "'rank' must be a whole number from 1 to 3 .* or \"full\"",
                 info = deparse(bad))
  expect_error(mirvo(y ~ x1 + x2 + x3, data = rank3_data, nsweep = 10, rank = 2,
                     likelihood = "smooth"), "grid likelihood")
})

test_that("no two levels of a rank-2 fit cross over the data's hull, and new rows predict as the fit's own", {
  f <- rank3_fit(2)
  X <- as.matrix(rank3_data[c("x1", "x2", "x3")])
  set.seed(5)
  # the rows and random points of their convex hull
  mix <- matrix(stats::rexp(50 * nrow(X)), 50)
  hull <- rbind(X, (mix / rowSums(mix)) %*% X)
  b <- mirvo:::coef_draws(f, seq(0.01, 0.99, by = 0.02))
  Z <- cbind(1, hull)
  for (d in seq_len(dim(b)[1L])) {
    Q <- Z %*% b[d, , ]
    expect_true(all(Q[, -1L] >= Q[, -ncol(Q)] - 1e-9 * (1 + abs(Q[, -1L]))))
  }
  expect_false(any(mirvo:::outside_rows(f, hull)))
  taus <- c(0.1, 0.5, 0.9)
  expect_no_warning(q <- predict(f, newdata = rank3_data, tau = taus))
  expect_equal(unname(q), unname(fitted(f, tau = taus)))
  expect_equal(unname(predict(f, newdata = rank3_data[7:9, ], tau = 0.5)),
               unname(fitted(f)[7:9]))
  expect_warning(predict(f, newdata = data.frame(x1 = 3, x2 = 3, x3 = 3), tau = 0.5),
                 "outside")
})

test_that("a rank-2 fit depends on its seed alone, however its chains run, extended too", {
  skip_on_os("windows")
  f <- rank3_fit(2)
  f2 <- mirvo(y ~ x1 + x2 + x3, data = rank3_data, seed = 3, nsweep = 600, progress = FALSE,
              cores = 2, rank = 2)
  expect_identical(f2$draws, f$draws)
  more <- extend_fit(f, nsweep = 200, cores = 2)
  expect_identical(more$draws[[1]]$theta[, seq_len(f$settings$ndraw)], f$draws[[1]]$theta)
  expect_identical(extend_fit(f, nsweep = 200, cores = 1)$draws, more$draws)
  ll <- log_lik(more)
  stored <- unlist(lapply(more$draws, function(d) mirvo:::response_scale_loglik(more, d$loglik)))
  expect_equal(rowSums(ll), stored, tolerance = 1e-8)
  # shards fit their own directions and combine as for rank one
  sh <- mirvo_shards(y ~ x1 + x2 + x3, data = rank3_law(200, 13), shards = 2, seed = 1,
                     nsweep = 300, progress = FALSE, cores = 1, rank = 2)
  # (rows near the middle of the data, inside the hull of both shards)
  nd <- data.frame(x1 = c(0.4, 0.5, 0.6), x2 = 0.5, x3 = c(0.7, 0.8, 0.9))
  expect_no_warning(q <- predict(sh, newdata = nd, tau = c(0.1, 0.9)))
  expect_true(all(is.finite(q) & q[, 1] <= q[, 2]))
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

test_that("the corner model is calibrated for K = 1, 2 and 3, and K = 2 of 3 covariates (short run)", {
  # (covariates, K): the full ranks, and two principal directions of three
  for (cs in list(c(1L, 1L), c(2L, 2L), c(3L, 3L), c(3L, 2L))) {
    s <- sbc_corner_setup(cs[1], rank = cs[2])
    ranks <- do.call(rbind, lapply(seq_len(80), function(r)
      sbc_corner_replicate(s, seed = 2000 + r, thin = 10L, pilot = 600L)))
    ranks <- ranks[, !colnames(ranks) %in% c("lam0", "lam1")]
    p <- sbc_pvalues(ranks, 19)
    expect_true(all(p >= 0.001), info = paste("p", cs[1], "K", cs[2],
                                              paste(names(p), signif(p, 2), collapse = " ")))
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
