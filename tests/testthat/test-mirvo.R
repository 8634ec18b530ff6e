test_that("a formula with a factor fits and reports on the user's scale", {
  fit <- small_fit()
  expect_s3_class(fit, "mirvo")
  expect_identical(names(coef(fit)), c("(Intercept)", "x", "gb", "gc"))
  expect_equal(nobs(fit), 60L)
  expect_equal(formula(fit), y ~ x + g, ignore_attr = TRUE)
  expect_equal(dim(fit$draws[[1]]$theta), c(6L, fit$settings$ndraw))
  cf <- coef(fit, tau = c(0.25, 0.5, 0.75))
  expect_equal(dim(cf), c(4L, 3L))
  expect_true(all(diff(cf["(Intercept)", ]) > 0))
  # the slope is near its true value 2 + (tau shift) on the data's scale
  expect_lt(abs(coef(fit)[["x"]] - 2), 1.5)
})

test_that("identical covariate rows are grouped into one observation", {
  set.seed(4)
  d <- data.frame(x = rep(1:8, each = 5))
  d$y <- d$x + rnorm(40)
  fit <- mirvo(y ~ x, data = d, nsweep = 200, chains = 1, seed = 1)
  expect_identical(fit$nobs_distinct, 8L)
  expect_equal(nobs(fit), 40L)
  expect_length(fitted(fit), 40)
  expect_equal(unname(residuals(fit) + fitted(fit)), d$y)
})

test_that("bad input gets a clear error", {
  d <- data.frame(x = runif(20), z = 1, y = rnorm(20), f = factor(rep("a", 20)))
  d$w <- letters[1:20]
  run <- function(...) mirvo(..., nsweep = 20, chains = 1, seed = 1)
  na <- d; na$x[3] <- NA
  inf <- d; inf$y[2] <- Inf
  cases <- list(
    list(quote(run(y ~ x, data = na, na.action = na.pass)), "missing or non-finite"),
    list(quote(run(y ~ x, data = inf)), "the response 'y' has missing or non-finite"),
    list(quote(run(w ~ x, data = d)), "the response 'w' must be a numeric vector"),
    list(quote(run(y ~ 1, data = d)), "at least one covariate"),
    list(quote(run(y ~ x + z, data = d)), "'z' are constant"),
    list(quote(run(y ~ x - 1, data = d)), "always has an intercept"),
    list(quote(run(y ~ x, data = d[1:3, ])), "too few observations"),
    list(quote(run(y ~ x, data = d, ngrid = 1)), "'ngrid' must be a single integer >= 2"),
    list(quote(run(y ~ x, data = d, nodes = cbind(p = c(0, 1.2), a = 0))), "unit square"),
    list(quote(mirvo(y ~ x, data = d, nsweep = 20, burn = 20)), "'burn' (20) must be smaller"),
    list(quote(run(y ~ x, data = d, prior = list(foo = 1))), "unknown entries in 'prior'"),
    # prior settings get the ranges of 'start', and so do the starts taken from them
    list(quote(run(y ~ x, data = d, prior = list(b2p_shape = 1e300))),
         "'prior$b2p_shape' must be a single number in [1e-08, 1e+08]"),
    list(quote(run(y ~ x, data = d, prior = list(nu_omega = 1e-300))),
         "'prior$nu_omega' must be a single number in [1e-08, 1e+08]"),
    list(quote(run(y ~ x, data = d, prior = list(sigma = Inf))),
         "'prior$sigma' must be a single number in [1e-08, 1e+08]"),
    list(quote(run(y ~ x, data = d, prior = list(mu0 = -1e9))),
         "'prior$mu0' must be a single number in [-1e+08, 1e+08]"),
    list(quote(run(y ~ x, data = d, prior = list(beta = 1e300))),
         "'prior$beta' must lie in [-1e+08, 1e+08]"),
    list(quote(run(y ~ x, data = d, prior = list(b2a_shape = 1e5, b2a_scale = 1e4))),
         "the prior mean of b2a, 'prior$b2a_shape' * 'prior$b2a_scale' = 1e+09"),
    # only the block and tail moves change the lambda base's tail weights
    list(quote(run(y ~ x, data = d, moves = list(block = 0))),
         "'moves$block' = 0 with 'moves$tail' = 0 would keep the tail weights of the lambda base"),
    list(quote(mirvo(y ~ x, data = d, chains = 0)), "'chains' must be a single integer >= 1"),
    list(quote(run(y ~ x, data = d, base = "t", df = 1e-8)), "'df' must be a single finite number >= 0.2"),
    list(quote(run(y ~ x, data = d, base = "t", df = Inf)), "'df' must be a single finite number"),
    list(quote(run(y ~ x, data = d, base = "t", df = "3")), "'df' must be a single finite number"),
    list(quote(run(y ~ x, data = d, until = "foo")), "'until' must be one of \"sweeps\", \"converged\""),
    list(quote(run(y ~ x, data = d, until = NA)), "'until' must be one of")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # the same plan with a base without tail weights runs
  fit <- run(y ~ x, data = d, base = "logistic", moves = list(block = 0, node = 1, base = 1))
  expect_identical(fit$settings$plan$block, 0L)
  # and so does the lambda base with tail moves in place of the block moves
  fit <- run(y ~ x, data = d, moves = list(block = 0, node = 1, base = 1, tail = 1))
  expect_identical(colnames(fit$acceptance),
                   c("node", "b2p", "b2a", "mu0", "beta", "sigma", "tail"))
  fit <- small_fit()
  for (tau in list(0, 1, c(0.5, 1.2), NA))
    expect_error(coef(fit, tau = tau), "'tau' must be", info = format(tau))
  expect_error(predict(fit, tau = -0.1), "'tau' must be")
  expect_error(predict(fit, type = "pdf"), "'type' must be one of \"quantile\", \"cdf\", \"density\"",
               fixed = TRUE)
  expect_error(predict(fit, interval = "ci"), "'interval' must be one of", fixed = TRUE)
  # abbreviations still work as with match.arg()
  expect_identical(predict(fit, type = "q"), predict(fit))
  expect_error(summary(fit, tau = 1), "'tau' must be")
})

test_that("summary, predict and plot work", {
  fit <- small_fit()
  s <- summary(fit, tau = c(0.25, 0.75))
  expect_s3_class(s, "summary.mirvo")
  expect_named(s$coefficients, c("0.25", "0.75"))
  expect_identical(colnames(s$coefficients[[1]]),
                   c("median", "lower", "upper", "Rhat", "ESS_bulk", "ESS_tail"))
  expect_true(all(is.finite(s$coefficients[[1]][, "Rhat"])))
  # 600 sweeps are far too few: printing says so
  expect_warning(out <- capture.output(print(s)), "run more sweeps")
  expect_true(any(grepl("tau = 0.25", out)))
  expect_true(any(grepl("Acceptance rates", out)))
  expect_warning(expect_output(print(fit), "Posterior medians"), "R-hat")

  nd <- data.frame(x = c(0.2, 0.8), g = factor(c("a", "c"), levels = c("a", "b", "c")))
  p1 <- predict(fit, nd, tau = c(0.1, 0.5, 0.9))
  expect_equal(dim(p1), c(2L, 3L))
  expect_true(all(p1[, 1] <= p1[, 2] & p1[, 2] <= p1[, 3]))
  p2 <- predict(fit, nd, tau = 0.5, interval = "credible")
  expect_identical(colnames(p2), c("fit", "lower", "upper"))
  expect_true(all(p2[, "lower"] <= p2[, "fit"] & p2[, "fit"] <= p2[, "upper"]))
  expect_equal(unname(p2[, "fit"]), unname(p1[, 2]))
  expect_warning(predict(fit, data.frame(x = 5, g = "a")), "outside the range of the data")
  expect_no_warning(predict(fit, nd))

  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  plot(fit)
  plot(fit, type = "trace", which = "x")
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
  unlink(f)
})

test_that("fits are reproducible from the seed, whatever runs the chains", {
  d <- data.frame(x = runif(40))
  d$y <- d$x + rnorm(40)
  set.seed(99)
  before <- runif(1)
  set.seed(99)
  a <- mirvo(y ~ x, data = d, nsweep = 150, chains = 2, seed = 8)
  expect_identical(runif(1), before)   # the caller's stream is untouched
  b <- mirvo(y ~ x, data = d, nsweep = 150, chains = 2, seed = 8, cores = 2)
  c <- mirvo(y ~ x, data = d, nsweep = 150, chains = 2, seed = 9)
  expect_identical(a$draws, b$draws)
  expect_false(identical(a$draws, c$draws))
  expect_false(identical(a$draws[[1]]$logpost, a$draws[[2]]$logpost))
})

test_that("chains run through a multisession future plan", {
  skip_if_not_installed("future.apply")
  d <- data.frame(x = runif(40))
  d$y <- d$x + rnorm(40)
  a <- mirvo(y ~ x, data = d, nsweep = 100, chains = 2, seed = 8)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  b <- mirvo(y ~ x, data = d, nsweep = 100, chains = 2, seed = 8, future = TRUE)
  expect_identical(a$draws, b$draws)
})

test_that("draws convert to coda objects", {
  fit <- small_fit()
  mc <- coda::as.mcmc.list(fit, tau = c(0.25, 0.5))
  expect_s3_class(mc, "mcmc.list")
  expect_equal(coda::nchain(mc), 2)
  expect_true(all(c("x[tau=0.25]", "(Intercept)[tau=0.5]", "logpost") %in% coda::varnames(mc)))
  expect_equal(coda::niter(mc), fit$settings$ndraw)
  m1 <- coda::as.mcmc(fit, tau = 0.5, chain = 2)
  expect_s3_class(m1, "mcmc")
  expect_error(coda::as.mcmc(fit, chain = 3), "'chain' must be")
})

test_that("an ill-conditioned node set is refused, naming the nearly equal nodes", {
  d <- data.frame(x = runif(40))
  d$y <- d$x + rnorm(40)
  nodes <- expand.grid(p = c(0, 0.005, 0.02, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.98, 1),
                       a = c(0, 1))
  expect_error(mirvo(y ~ x, data = d, nodes = nodes, nsweep = 20, seed = 1),
               "ill-conditioned.*p = 0\\.005")
})
