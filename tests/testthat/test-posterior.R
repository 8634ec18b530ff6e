test_that("the posterior median line is close to the truth and covered", {
  set.seed(101)
  n <- 300
  d <- data.frame(x = runif(n))
  d$y <- 1 + 2 * d$x + 0.5 * rnorm(n)
  fit <- mirvo(y ~ x, data = d, nsweep = 6000, chains = 1, seed = 5)
  nd <- data.frame(x = c(0.1, 0.5, 0.9))
  # 99%: the sample's own median line lies up to 0.04 off the truth at
  # x = 0.1, so a joint 90% check at three points is a coin toss
  pr <- predict(fit, nd, tau = 0.5, interval = "credible", level = 0.99)
  truth <- 1 + 2 * nd$x
  expect_lt(max(abs(pr[, "fit"] - truth)), 0.15)
  expect_true(all(pr[, "lower"] <= truth & truth <= pr[, "upper"]))
})
