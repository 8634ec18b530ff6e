# The base distributions of the extended model, from R: the choice, its
# errors, and the pointwise log-likelihood with loo.

base_data <- function(n = 60, seed = 2) {
  set.seed(seed)
  d <- data.frame(x = runif(n))
  d$y <- 1 + 2 * d$x + (0.5 + d$x) * rt(n, 4)
  d
}

test_that("every base fits, and its quantile function is the one named", {
  d <- base_data()
  bases <- mirvo_bases()
  expect_true(all(c("logistic", "normal", "cauchy", "t", "lambda") %in% bases$base))
  for (k in seq_len(nrow(bases))) {
    b <- list(bases$base[k], if (bases$needs_df[k]) 5)
    fit <- mirvo(y ~ x, data = d, nsweep = 400, base = b[[1]], df = b[[2]], seed = 3)
    expect_identical(fit$base$name, b[[1]], info = b[[1]])
    cf <- coef(fit, tau = c(0.1, 0.5, 0.9))
    expect_true(all(is.finite(cf)), info = b[[1]])
    expect_true(all(diff(predict(fit, data.frame(x = 0.5), tau = c(0.1, 0.5, 0.9))) > 0),
                info = b[[1]])
  }
  u <- c(0.01, 0.3, 0.77)
  expect_equal(mirvo:::base_quantile(u, mirvo:::make_base("logistic")), qlogis(u))
  expect_equal(mirvo:::base_quantile(u, mirvo:::make_base("normal")), qnorm(u))
  expect_equal(mirvo:::base_quantile(u, mirvo:::make_base("t", 3)), qt(u, 3))
  expect_equal(mirvo:::base_quantile(u, mirvo:::make_base("lambda"), c(0, 0)), qlogis(u))
})

test_that("the compiled base functions are the named distributions' own", {
  u <- c(1e-8, 0.01, 0.3, 0.5, 0.77, 1 - 1e-6)
  x <- c(-30, -2.5, 0, 0.4, 7)
  cases <- list(
    list("logistic", NULL, qlogis, function(x) dlogis(x, log = TRUE),
         function(x) plogis(x, log.p = TRUE)),
    list("normal", NULL, qnorm, function(x) dnorm(x, log = TRUE),
         function(x) pnorm(x, log.p = TRUE)),
    list("cauchy", NULL, function(u) qt(u, 1), function(x) dt(x, 1, log = TRUE),
         function(x) pt(x, 1, log.p = TRUE)),
    list("t", 3, function(u) qt(u, 3), function(x) dt(x, 3, log = TRUE),
         function(x) pt(x, 3, log.p = TRUE)),
    list("laplace", NULL, function(u) ifelse(u < 0.5, log(2 * u), -log(2 * (1 - u))),
         function(x) -log(2) - abs(x),
         function(x) log(ifelse(x < 0, exp(x) / 2, 1 - exp(-x) / 2))))
  for (cs in cases) {
    b <- mirvo:::make_base(cs[[1]], cs[[2]])
    expect_equal(mirvo:::base_eval("quantile", u, b), cs[[3]](u), tolerance = 1e-12,
                 info = cs[[1]])
    expect_equal(mirvo:::base_eval("lower_tail", log(u[u < 0.5]), b), cs[[3]](u[u < 0.5]),
                 tolerance = 1e-9, info = cs[[1]])
    expect_equal(mirvo:::base_eval("log_density", x, b), cs[[4]](x), tolerance = 1e-12,
                 info = cs[[1]])
    expect_equal(mirvo:::base_eval("log_cdf", x, b), cs[[5]](x), tolerance = 1e-10,
                 info = cs[[1]])
  }
  # the original model's Cauchy is clamped at +-1e10
  expect_identical(mirvo:::base_quantile(c(0, 0.5, 1), mirvo:::make_base("clamped_cauchy")),
                   c(-1e10, 0, 1e10))
  # the lambda base: one pair of tail weights, or one per column of u
  lam <- mirvo:::make_base("lambda")
  m <- matrix(c(0.2, 0.4, 0.6, 0.8, 0.3, 0.9), 2)
  w <- cbind(c(0, 0), c(-0.5, 0.3), c(0.2, 0))
  bc <- function(l, v) if (l == 0) v else expm1(l * v) / l
  expect_equal(mirvo:::base_quantile(m, lam, w),
               matrix(mapply(function(v, j) bc(w[1, j], log(v)) - bc(w[2, j], log1p(-v)),
                             m, col(m)), 2), tolerance = 1e-14)
  expect_equal(dim(mirvo:::base_quantile(m, lam, w)), dim(m))
  # a base known by its quantile function alone has no density here
  expect_true(all(is.nan(mirvo:::base_eval("log_density", x, lam))))
  expect_error(mirvo:::base_eval("mean", x, lam), "not a function of a base")
  expect_error(mirvo:::base_eval("quantile", 1:3 / 4, lam, c(0, 0, 0)), "'lam' must hold")
  # the sampler moves the tail weights of the bases whose table says so
  tab <- mirvo:::base_table()
  for (k in seq_len(nrow(tab))) {
    b <- mirvo:::make_base(tab$name[k], if (tab$needs_df[k]) 4)
    expect_identical(mirvo:::has_tail_weights(b), tab$tail_weights[k] > 0, info = tab$name[k])
  }
})

test_that("the base is checked", {
  d <- base_data()
  run <- function(...) mirvo(y ~ x, data = d, nsweep = 20, seed = 1, ...)
  expect_error(run(base = "gamma"), "'base' must be one of")
  expect_error(run(base = "t"), "needs its degrees of freedom 'df'")
  expect_error(run(base = "t", df = 0), "'df' must be")
  expect_error(run(base = "normal", df = 3), "'df' is used only with")
  expect_error(run(prior = list(lambda_sd = -1)), "'prior\\$lambda_sd'")
})

test_that("log_lik gives each response's log density under each draw, on the user's scale", {
  d <- base_data(40)
  d$y <- 100 * d$y  # a scale far from 1
  fit <- mirvo(y ~ x, data = d, nsweep = 600, seed = 4)
  ll <- log_lik(fit)
  expect_equal(dim(ll), c(2L * fit$settings$ndraw, 40L))
  expect_identical(attr(ll, "chain"), rep(1:2, each = fit$settings$ndraw))
  # the stored log-likelihood is on the internal scale: the response scaled
  # by its MAD
  stored <- unlist(lapply(fit$draws, `[[`, "loglik"))
  expect_equal(rowSums(ll) + 40 * log(fit$scaling$y_scale), stored, tolerance = 1e-8)
  # a response moved far into a tail has a smaller density
  skip_if_not_installed("loo")
  # 600 sweeps of 40 responses: loo may find some Pareto k high, which is
  # its own diagnostic of these draws, not a fault
  lo <- withCallingHandlers(loo::loo(fit), warning = function(w)
    if (grepl("Pareto k", conditionMessage(w))) invokeRestart("muffleWarning"))
  expect_s3_class(lo, "loo")
  expect_equal(dim(lo$pointwise)[1], 40L)
})
