test_that("predictive draws of one draw have its fitted quantiles as their quantiles", {
  one <- one_draw_fit()
  nd <- data.frame(x = c(0.2, 0.8), g = c("a", "c"))
  tau <- c(0.005, 0.05, 0.25, 0.5, 0.75, 0.95, 0.995)
  q <- predict(one, nd, tau = tau)
  n <- 20000
  yrep <- posterior_predict(one, nd[rep(1:2, each = n), ], draw_ids = 1, seed = 7)
  for (r in 1:2) {
    v <- yrep[, (r - 1) * n + seq_len(n)]
    p <- vapply(q[r, ], function(qq) mean(v <= qq), numeric(1))
    expect_lt(max(abs(p - tau) / sqrt(tau * (1 - tau) / n)), 4.5)
  }
})

test_that("over the whole posterior the draws follow the predictive distribution", {
  fit <- small_fit()
  nd <- data.frame(x = 0.5, g = "b")
  yrep <- posterior_predict(fit, nd[rep(1, 20), ], seed = 8)
  n <- length(yrep)
  tau <- c(0.05, 0.25, 0.5, 0.75, 0.95)
  emp <- stats::quantile(yrep, tau, names = FALSE)
  # the posterior mean of F(y | x) at the empirical quantiles
  cdf <- as.vector(predict(fit, nd, type = "cdf", y = emp, estimate = "mean"))
  expect_lt(max(abs(cdf - tau) / sqrt(tau * (1 - tau) / n)), 4.5)
  # and the posterior medians of the quantiles are close at central levels
  q <- predict(fit, nd, tau = c(0.25, 0.5, 0.75))
  p <- vapply(q, function(qq) mean(yrep <= qq), numeric(1))
  expect_equal(p, c(0.25, 0.5, 0.75), tolerance = 0.03, ignore_attr = TRUE)
})

test_that("the draws invert the likelihood's density, tails included, for every base", {
  # Q'(u) f(Q(u)) = 1 with Q the quantile function of the draws and f the
  # density that log_lik() evaluates, in the outer cells, which follow the
  # base's tails, as in the inner ones.
  fit <- small_fit()
  u <- rep_len(c(1e-7, 0.003, 0.0099, 0.205, 0.555, 0.9905, 0.997, 1 - 1e-7), nrow(fit$x))
  h <- pmin(u, 1 - u) * 1e-4
  d <- 5L
  bases <- list(list("clamped_cauchy"), list("cauchy"), list("logistic"),
                list("normal"), list("t", 3), list("lambda"))
  for (b in bases) {
    f <- fit
    f$base <- do.call(mirvo:::make_base, b)
    Q <- function(v) drop(mirvo:::predictive_quantile(f, fit$x, matrix(v), d))
    f$y[] <- Q(u)
    slope <- (Q(u + h) - Q(u - h)) / (2 * h)
    expect_equal(log(slope) + log_lik(f)[d, ], rep(0, length(u)), tolerance = 1e-4,
                 ignore_attr = TRUE, info = b[[1]])
  }
})

test_that("draws are reproducible, follow the seed and leave the caller's stream alone", {
  fit <- small_fit()
  set.seed(1)
  before <- .Random.seed
  a <- posterior_predict(fit, ndraws = 30, seed = 4)
  expect_identical(.Random.seed, before)
  expect_identical(posterior_predict(fit, ndraws = 30, seed = 4), a)
  expect_false(identical(posterior_predict(fit, ndraws = 30, seed = 5), a))
  set.seed(9)
  b <- posterior_predict(fit, ndraws = 30)
  set.seed(9)
  expect_identical(posterior_predict(fit, ndraws = 30), b)
  expect_identical(dim(a), c(30L, nrow(fit$x)))
  expect_identical(colnames(a), names(residuals(fit)))
  expect_length(unique(attr(a, "draw_ids")), 30)
  all <- posterior_predict(fit, seed = 1)
  expect_identical(attr(all, "draw_ids"), seq_len(nrow(log_lik(fit))))
  # the rstantools generic finds the method
  skip_if_not_installed("rstantools")
  expect_identical(rstantools::posterior_predict(fit, ndraws = 30, seed = 4), a)
})

test_that("newdata and the draws to use are checked", {
  fit <- small_fit()
  nd <- data.frame(x = c(0.2, NA, 0.8), g = c("a", "b", "c"), row.names = c("r1", "r2", "r3"))
  p <- posterior_predict(fit, nd, ndraws = 10, seed = 1)
  expect_identical(colnames(p), rownames(nd))
  expect_true(all(is.na(p[, 2])))
  expect_true(all(is.finite(p[, c(1, 3)])))
  expect_identical(posterior_predict(fit, nd, ndraws = 10, seed = 1, na.action = na.exclude), p)
  expect_identical(colnames(posterior_predict(fit, nd, ndraws = 10, seed = 1,
                                              na.action = na.omit)), c("r1", "r3"))
  expect_warning(posterior_predict(fit, data.frame(x = 5, g = "a"), ndraws = 5, seed = 1),
                 "outside the range of the data")
  total <- nrow(log_lik(fit))
  cases <- list(
    list(list(ndraws = 0), "'ndraws' must be a single integer >= 1"),
    list(list(ndraws = total + 1), sprintf("must not exceed the number of draws of the fit (%d)", total)),
    list(list(draw_ids = c(1, total + 1)), "'draw_ids' must be indices of draws"),
    list(list(draw_ids = 1.5), "'draw_ids' must be indices of draws"),
    list(list(seed = "a"), "'seed' must be a single integer"),
    list(list(newdata = data.frame(x = 1)), "'newdata' lacks the covariate(s) 'g'")
  )
  for (cs in cases)
    expect_error(do.call(posterior_predict, c(list(fit), cs[[1]])), cs[[2]], fixed = TRUE,
                 info = cs[[2]])
})

test_that("pp_check draws the density overlay, the quantile check and bayesplot's others", {
  skip_if_not_installed("bayesplot")
  fit <- small_fit()
  for (type in c("dens_overlay", "quantiles", "ecdf_overlay", "stat")) {
    p <- pp_check(fit, type = type, seed = 1)
    expect_s3_class(p, "ggplot")
    expect_no_error(suppressMessages(ggplot2::ggplot_build(p)))
  }
  # the quantile check sets the data's quantiles against the predictive ones
  tau <- c(0.1, 0.5, 0.9)
  p <- pp_check(fit, type = "quantiles", tau = tau, ndraws = 200, seed = 2)
  expect_equal(p$data$x, tau)
  expect_equal(p$data$y_obs, quantile(fit$y, tau, names = FALSE))
  yrep <- posterior_predict(fit, ndraws = 200, seed = 2)
  expect_equal(p$data$m, apply(apply(yrep, 1, quantile, tau), 1, median), ignore_attr = TRUE)
  expect_identical(pp_check(fit, type = "quantiles", seed = 3)$data,
                   pp_check(fit, type = "quantiles", seed = 3)$data)
  expect_identical(bayesplot::pp_check(fit, seed = 3)$data, pp_check(fit, seed = 3)$data)
  expect_error(pp_check(fit, type = "nonesuch"), "no bayesplot::ppc_nonesuch")
  expect_error(pp_check(fit, type = 1), "'type' must be a single string")
  expect_error(pp_check(fit, type = "quantiles", tau = 1), "'tau' must be")
})

test_that("pp_check of a censored fit allows for right censoring and warns otherwise", {
  skip_if_not_installed("bayesplot")
  skip_if_not_installed("survival")
  skip_if_not_installed("ggfortify")
  set.seed(4)
  d <- data.frame(x = runif(60))
  d$y <- 1 + 2 * d$x + rnorm(60)
  cut <- quantile(d$y, 0.7)
  d$status <- as.numeric(d$y <= cut)
  d$time <- pmin(d$y, cut)
  right <- mirvo(survival::Surv(time, status) ~ x, data = d, nsweep = 400, seed = 2)
  p <- pp_check(right, seed = 1)
  expect_s3_class(p, "ggplot")
  expect_no_error(ggplot2::ggplot_build(p))
  # the draws are of the uncensored response, above the censoring point too
  expect_gt(mean(posterior_predict(right, ndraws = 50, seed = 1) > cut), 0.15)
  expect_warning(pp_check(right, type = "dens_overlay", seed = 1),
                 "18 responses of the fit are censored.*km_overlay")
  d$status <- 1 - d$status
  left <- mirvo(survival::Surv(time, status, type = "left") ~ x, data = d, nsweep = 400, seed = 2)
  expect_error(pp_check(left, type = "km_overlay"), "right censoring only")
  expect_warning(pp_check(left, seed = 1), "42 responses of the fit are censored: .*uncensored responses$")
})

test_that("the quantile check of a weighted fit counts a weight as copies of its response", {
  skip_if_not_installed("bayesplot")
  set.seed(6)
  d <- data.frame(x = runif(40), w = rep(c(0, 1, 3), length.out = 40))
  d$y <- 1 + 2 * d$x + rnorm(40)
  fit <- mirvo(y ~ x, data = d, weights = w, nsweep = 400, seed = 2)
  tau <- c(0.1, 0.5, 0.9)
  p <- pp_check(fit, type = "quantiles", tau = tau, ndraws = 20, seed = 1)
  expect_equal(p$data$y_obs, quantile(rep(d$y, d$w), tau, type = 1, names = FALSE))
  yrep <- posterior_predict(fit, ndraws = 20, seed = 1)
  q <- apply(yrep, 1, function(v) quantile(rep(v, d$w), tau, type = 1, names = FALSE))
  expect_equal(p$data$m, apply(q, 1, median))
  expect_warning(pp_check(fit, seed = 1), "the fit has weights, which this check leaves out")
})

test_that("without bayesplot and rstantools the draws work and pp_check says what it needs", {
  # a library with mirvo and its one imported package only
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  for (p in c("mirvo", "coda")) file.symlink(find.package(p), file.path(lib, p))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    'library(mirvo)',
    'if (requireNamespace("bayesplot", quietly = TRUE) || requireNamespace("rstantools", quietly = TRUE)) {',
    '  cat("installed beside R\\n"); quit()',
    '}',
    'fit <- mirvo(dist ~ speed, data = cars, nsweep = 200, chains = 1, seed = 1, progress = FALSE)',
    'cat("draws", dim(posterior_predict(fit, ndraws = 5, seed = 1)), "\\n")',
    'cat(tryCatch(pp_check(fit), error = conditionMessage), "\\n")'), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, stderr = TRUE,
                 env = c(paste0("R_LIBS=", lib), paste0("R_LIBS_USER=", lib),
                         paste0("R_LIBS_SITE=", lib)))
  if (any(out == "installed beside R")) skip("bayesplot or rstantools is in R's own library")
  expect_true("draws 5 50 " %in% out, info = paste(out, collapse = "\n"))
  expect_true(any(grepl("pp_check() draws its plots with the bayesplot package: install it",
                        out, fixed = TRUE)), info = paste(out, collapse = "\n"))
})
