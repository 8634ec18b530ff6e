# Censored responses and observation weights.

# The compiled log-likelihood terms of responses y (with kinds and upper
# ends) under one draw of a fit, at two covariate rows of the fit.
draw_terms <- function(fit, y, nrep, kind = NULL, upper = NULL, weights = NULL, k = 5L) {
  d <- fit$draws[[1L]]
  g <- mirvo:::internal_data(fit)
  x <- g$x[c(1L, nrow(g$x)), , drop = FALSE]
  yv <- mirvo:::response_vector(y, kind, upper, weights)
  .Call(mirvo:::C_mirvo_pointwise, x, yv, as.integer(nrep), as.double(fit$nodes$p),
        as.double(fit$nodes$a), as.integer(fit$ngrid), as.double(fit$hpar),
        mirvo:::base_code(fit$base),
        c(list(b2 = d$b2[, k], xi = d$xi[, k], proj = d$proj[, k], theta = d$theta[, k]),
          if (!is.null(d$lam)) list(lam = d$lam[, k])))
}

test_that("censored terms are the integrals of the density, outer cells included", {
  for (base in c("lambda", "logistic", "cauchy")) {
    fit <- mirvo(dist ~ speed, data = cars, nsweep = 300, chains = 1, seed = 2, base = base,
                 ngrid = 21)
    # the density of the first covariate row on a fine grid reaching far
    # into both tails, and its distribution function by the trapezoid rule
    yy <- sinh(seq(-12, 12, length.out = 40001))
    dens <- exp(draw_terms(fit, c(yy, 0), c(length(yy), 1L))[seq_along(yy)])
    cdf <- c(0, cumsum(diff(yy) * (dens[-1] + dens[-length(dens)]) / 2))
    expect_equal(cdf[length(cdf)], 1, tolerance = 1e-3, info = base)
    # the upper tail integrated from the top, where 1 - F would lose digits
    sf <- rev(c(0, cumsum(rev(diff(yy) * (dens[-1] + dens[-length(dens)]) / 2))))
    F <- function(v) stats::approx(yy, cdf, v)$y
    S <- function(v) stats::approx(yy, sf, v)$y
    qs <- stats::approx(cdf, yy, c(0.001, 0.02, 0.3, 0.7, 0.98, 0.999), ties = "ordered")$y
    cases <- rbind(
      data.frame(kind = 1L, lo = qs, up = NA, want = log(S(qs))),
      data.frame(kind = 2L, lo = qs, up = NA, want = log(F(qs))),
      data.frame(kind = 3L, lo = qs[-6], up = qs[-1], want = log(F(qs[-1]) - F(qs[-6]))))
    for (i in seq_len(nrow(cases))) {
      cs <- cases[i, ]
      got <- draw_terms(fit, c(cs$lo, 0), c(1L, 1L), c(cs$kind, 0L),
                        c(if (is.na(cs$up)) cs$lo else cs$up, 0))[1L]
      expect_equal(exp(got), exp(cs$want), tolerance = 2e-3,
                   info = sprintf("%s kind %d at %g", base, cs$kind, cs$lo))
    }
  }
})

test_that("weights multiply the terms, and a zero weight scores 0 even where the density is 0", {
  fit <- example_fit()
  y <- c(-1, 0.2, 0.5, 1e9)
  plain <- draw_terms(fit, c(y, 0), c(4L, 1L))
  w <- c(2, 0.5, 3, 0, 1)
  weighted <- draw_terms(fit, c(y, 0), c(4L, 1L), weights = w)
  expect_equal(weighted[1:3], w[1:3] * plain[1:3])
  expect_identical(plain[4], -Inf)
  expect_identical(weighted[4], 0)
})

test_that("data with no censored response and unit weights give the plain fit's draws", {
  skip_if_not_installed("survival")
  d <- transform(cars, status = 1L, w = 1)
  ref <- mirvo(dist ~ speed, data = d, nsweep = 400, chains = 1, seed = 3)
  cens <- mirvo(survival::Surv(dist, status) ~ speed, data = d, nsweep = 400, chains = 1,
                seed = 3)
  wtd <- mirvo(dist ~ speed, data = d, weights = w, nsweep = 400, chains = 1, seed = 3)
  expect_identical(cens$draws, ref$draws)
  expect_identical(wtd$draws, ref$draws)
})

test_that("integer weights give the posterior of replicated rows", {
  set.seed(4)
  n <- 60
  d <- data.frame(x = stats::runif(n))
  d$y <- 1 + 2 * d$x + stats::rnorm(n) * (0.5 + d$x)
  d$w <- sample(1:3, n, replace = TRUE)
  rep_d <- d[rep(seq_len(n), d$w), ]
  taus <- c(0.1, 0.5, 0.9)
  a <- mirvo(y ~ x, data = d, weights = w, nsweep = 6000, chains = 2, seed = 5)
  b <- mirvo(y ~ x, data = rep_d, nsweep = 6000, chains = 2, seed = 6)
  ma <- mirvo:::stack_chains(mirvo:::coef_array(a, taus))
  mb <- mirvo:::stack_chains(mirvo:::coef_array(b, taus))
  ess <- function(fit) mirvo:::convergence_table(mirvo:::coef_array(fit, taus))[, "ESS_bulk"]
  se <- sqrt(apply(ma, 2, stats::var) / ess(a) + apply(mb, 2, stats::var) / ess(b))
  z <- (colMeans(ma) - colMeans(mb)) / se
  expect_true(all(abs(z) < 4), info = paste(signif(z, 2), collapse = " "))
  # and the spreads agree too, within a quarter
  ratio <- apply(ma, 2, stats::sd) / apply(mb, 2, stats::sd)
  expect_true(all(ratio > 0.75 & ratio < 1.33), info = paste(signif(ratio, 2), collapse = " "))
})

test_that("a zero weight drops the row from the likelihood but keeps it in fitted()", {
  w <- rep(1, nrow(cars))
  w[c(3, 49)] <- 0
  fit <- mirvo(dist ~ speed, data = cars, weights = w, nsweep = 400, chains = 1, seed = 7)
  expect_length(fitted(fit), nrow(cars))
  ll <- log_lik(fit)
  expect_true(all(ll[, c(3, 49)] == 0))
  expect_equal(rowSums(ll), fit$draws[[1L]]$loglik -
                 sum(w * log(fit$scaling$y_scale)), tolerance = 1e-9)
})

test_that("censored fits report their responses in every method", {
  skip_if_not_installed("survival")
  set.seed(8)
  n <- 80
  d <- data.frame(x = stats::runif(n))
  y <- 1 + d$x + stats::rnorm(n)
  cen <- 1.5 + stats::rnorm(n)
  d$time <- pmin(y, cen)
  d$status <- as.integer(y <= cen)
  d$lo <- ifelse(seq_len(n) %% 3 == 0, floor(y), y)
  d$hi <- ifelse(seq_len(n) %% 3 == 0, floor(y) + 1, y)
  d$lo[1] <- NA  # left-censored at hi
  d$hi[2] <- NA  # right-censored at lo
  fits <- list(
    right = mirvo(survival::Surv(time, status) ~ x, data = d, nsweep = 400, chains = 1,
                  seed = 9),
    left = mirvo(survival::Surv(time, 1 - status, type = "left") ~ x, data = d,
                 nsweep = 400, chains = 1, seed = 9),
    interval = mirvo(survival::Surv(lo, hi, type = "interval2") ~ x, data = d, nsweep = 400,
                     chains = 1, seed = 9))
  want <- list(right = c(sum(d$status), n - sum(d$status), 0, 0),
               left = c(n - sum(d$status), 0, sum(d$status), 0),
               interval = c(sum(seq_len(n) %% 3 != 0) - 2, 1, 1, sum(seq_len(n) %% 3 == 0)))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    counts <- mirvo:::censor_counts(fit)
    expect_equal(unname(counts), want[[nm]], info = nm)
    # (short chains: the convergence warnings are expected)
    suppressWarnings({
      expect_output(print(fit), "Responses: .*censored", info = nm)
      expect_output(print(summary(fit)), "Responses: .*censored", info = nm)
    })
    ll <- log_lik(fit)
    expect_equal(dim(ll), c(400 - 200, n))
    # censored terms are log probabilities: never above 0
    cens <- mirvo:::response_kinds(fit) != 0L
    expect_true(all(ll[, cens] <= 0), info = nm)
    expect_equal(rowSums(ll) + sum(!cens) * log(fit$scaling$y_scale),
                 fit$draws[[1L]]$loglik, tolerance = 1e-9, info = nm)
    if (requireNamespace("broom", quietly = TRUE)) {
      gl <- broom::glance(fit)
      expect_equal(c(gl$n_right, gl$n_left, gl$n_interval), unname(counts[2:4]), info = nm)
    }
    # least squares cannot take censored responses: no such lines
    expect_null(summary(fit)$ls)
    grDevices::pdf(NULL)
    expect_silent(plot(fit, type = "data"))
    expect_silent(plot(fit))
    grDevices::dev.off()
  }
})

test_that("bad weights and unsupported censoring are refused, naming them", {
  skip_if_not_installed("survival")
  d <- transform(cars, status = 1L, start = 0)
  cases <- list(
    list(w = c(-1, rep(1, 49)), msg = "'weights' must be finite and non-negative"),
    list(w = c(NA, rep(1, 49)), msg = "'weights' must be finite|missing"),
    list(w = rep(0, 50), msg = "must not all be zero"))
  for (cs in cases)
    expect_error(mirvo(dist ~ speed, data = d, weights = cs$w, nsweep = 10, na.action = na.fail),
                 cs$msg)
  expect_error(mirvo(survival::Surv(start, dist, status) ~ speed, data = d, nsweep = 10),
               "type \"counting\"")
})

test_that("the sampler is calibrated with 30-60% of the responses censored", {
  plan <- list(plan = list(node = 1L, bandwidth = 1L, projection = 0L, base = 1L, block = 3L,
                           direction = 1L))
  for (cfg in list(c("right", "lambda"), c("left", "logistic"), c("interval", "lambda"))) {
    s <- sbc_setup(cfg[2])
    ranks <- sbc_ranks(s, 150, thin = 10L, control = plan, pilot = 600L,
                       censor = sbc_censor(cfg[1]))
    p <- sbc_pvalues(ranks, 19)
    expect_true(all(p >= 0.001), info = paste(cfg[1], cfg[2],
                                              paste(names(p), signif(p, 2), collapse = " ")))
  }
})

test_that("a censored, weighted fit continues with its censoring and weights", {
  skip_if_not_installed("survival")
  d <- transform(cars, time = pmin(dist, 60), status = as.integer(dist <= 60),
                 w = rep(1:2, 25))
  fit <- mirvo(survival::Surv(time, status) ~ speed, data = d, weights = w, nsweep = 400,
               chains = 1, seed = 10)
  more <- extend_fit(fit, 200)
  expect_equal(more$settings$ndraw, 400)
  # the stored log-likelihood of every draw, old and new, is the sum of the
  # weighted terms that log_lik() recomputes
  ll <- log_lik(more)
  observed <- sum(d$w[d$status == 1]) * log(more$scaling$y_scale)
  expect_equal(rowSums(ll) + observed, more$draws[[1L]]$loglik, tolerance = 1e-9)
})
