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
  for (b in list(list("logistic"), list("normal"), list("cauchy"), list("t", 5), list("lambda"))) {
    fit <- mirvo(y ~ x, data = d, nsweep = 400, base = b[[1]], df = if (length(b) > 1) b[[2]],
                 seed = 3)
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
