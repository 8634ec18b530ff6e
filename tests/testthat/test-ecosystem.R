# The generics of other packages: posterior, bayesplot, broom, rstantools,
# stats; each through its own package's generic.

test_that("as_draws gives the coefficient functions and the raw parameters by chain", {
  skip_if_not_installed("posterior")
  fit <- small_fit()
  nd <- fit$settings$ndraw
  a <- posterior::as_draws_array(fit, tau = c(0.25, 0.75))
  expect_s3_class(a, "draws_array")
  expect_identical(posterior::niterations(a), nd)
  expect_identical(posterior::nchains(a), 2L)
  expect_identical(posterior::variables(a)[c(1, 2, 5)],
                   c("(Intercept)[tau=0.25]", "x[tau=0.25]", "(Intercept)[tau=0.75]"))
  # the same numbers as the package's own accessor, chain by chain
  b <- mirvo:::coef_draws(fit, 0.75)
  ch <- attr(b, "chain")
  expect_identical(unname(as.vector(a[, 2, "x[tau=0.75]"])), b[ch == 2, "x", 1])
  expect_identical(posterior::variables(posterior::as_draws(fit, tau = 0.5)),
                   c("(Intercept)[tau=0.5]", "x[tau=0.5]", "gb[tau=0.5]", "gc[tau=0.5]"))
  df <- posterior::as_draws_df(fit, tau = 0.5)
  expect_s3_class(df, "draws_df")
  expect_identical(nrow(df), 2L * nd)
  m <- posterior::as_draws_matrix(fit, tau = 0.5)
  expect_identical(dim(m), c(2L * nd, 4L))

  raw <- posterior::as_draws_df(fit, variables = "raw")
  v <- posterior::variables(raw)
  expect_true(all(c("mu0", "beta[x]", "beta[gb]", "sigma", "rho", "b2p", "b2a", "xi[1]",
                    "xi[6]", "proj[gc]", "loglik", "logpost") %in% v))
  expect_identical(unname(raw$logpost[raw$.chain == 1]), fit$draws[[1]]$logpost)
  expect_identical(unname(raw$sigma[raw$.chain == 2]), unname(fit$draws[[2]]$theta["sigma", ]))
  both <- posterior::as_draws_array(fit, tau = 0.5, variables = c("coef", "raw"))
  expect_identical(posterior::variables(both), c(posterior::variables(m), v))
  s <- posterior::summarise_draws(posterior::subset_draws(raw, variable = c("sigma", "logpost")))
  expect_identical(s$variable, c("sigma", "logpost"))
  expect_error(posterior::as_draws_array(fit, variables = "all"), "'variables' must be")
  expect_error(posterior::as_draws_array(fit, tau = 2), "'tau' must be")
})

test_that("bayesplot draws from as_draws", {
  skip_if_not_installed("bayesplot")
  skip_if_not_installed("posterior")
  fit <- small_fit()
  d <- posterior::as_draws_array(fit, tau = c(0.25, 0.75))
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  on.exit(unlink(f))
  p1 <- bayesplot::mcmc_trace(d, pars = c("x[tau=0.25]", "x[tau=0.75]"))
  p2 <- bayesplot::mcmc_intervals(posterior::as_draws_array(fit, variables = "raw"),
                                  pars = c("mu0", "beta[x]", "sigma"))
  print(p1)
  print(p2)
  grDevices::dev.off()
  expect_s3_class(p1, "ggplot")
  expect_identical(sort(unique(as.character(p1$data$parameter))),
                   c("x[tau=0.25]", "x[tau=0.75]"))
  expect_gt(file.size(f), 1000)
})

test_that("tidy has the shape of broom's tidy.rqs; glance has one row", {
  skip_if_not_installed("broom")
  fit <- small_fit()
  td <- broom::tidy(fit, tau = c(0.25, 0.5))
  expect_s3_class(td, "tbl_df")
  expect_identical(names(td), c("term", "estimate", "std.error", "conf.low", "conf.high", "tau"))
  expect_identical(td$term, rep(c("(Intercept)", "x", "gb", "gc"), 2))
  expect_identical(td$tau, rep(c(0.25, 0.5), each = 4))
  cf <- coef(fit, tau = c(0.25, 0.5))
  expect_equal(td$estimate, as.vector(cf))
  ci <- confint(fit, level = 0.8, tau = c(0.25, 0.5))
  td8 <- broom::tidy(fit, tau = c(0.25, 0.5), conf.level = 0.8)
  expect_equal(td8$conf.low, unname(ci[, 1]))
  expect_equal(td8$conf.high, unname(ci[, 2]))
  expect_true(all(td$conf.low < td$estimate & td$estimate < td$conf.high))
  expect_identical(names(broom::tidy(fit, conf.int = FALSE)),
                   c("term", "estimate", "std.error", "tau"))
  expect_error(broom::tidy(fit, conf.int = NA), "'conf.int' must be TRUE or FALSE")
  gl <- broom::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$nobs, 60L)
  expect_identical(gl$draws, 2L * fit$settings$ndraw)
  expect_true(gl$rhat_max >= 1 && gl$ess_bulk_min > 0)
  expect_equal(gl$loglik, mean(c(fit$draws[[1]]$loglik, fit$draws[[2]]$loglik)))
})

test_that("confint and posterior_interval are central quantiles of the draws", {
  fit <- small_fit()
  b <- mirvo:::coef_draws(fit, 0.5)[, , 1]
  ci <- confint(fit)
  expect_identical(dimnames(ci), list(c("(Intercept)", "x", "gb", "gc"), c("2.5 %", "97.5 %")))
  expect_equal(ci[, 1], apply(b, 2, quantile, 0.025, names = FALSE))
  expect_identical(rownames(confint(fit, "x", tau = c(0.1, 0.9))), c("x[tau=0.1]", "x[tau=0.9]"))
  expect_identical(rownames(confint(fit, 2:3)), c("x", "gb"))
  expect_error(confint(fit, "z"), "'which' names 'z'")
  pi <- posterior_interval(fit, prob = 0.8)
  expect_identical(colnames(pi), c("10%", "90%"))
  expect_equal(pi[, 2], apply(b, 2, quantile, 0.9, names = FALSE))
  raw <- posterior_interval(fit, variables = "raw")
  expect_true(all(c("sigma", "logpost") %in% rownames(raw)))
  expect_error(posterior_interval(fit, prob = 2), "'level' must be")
  if (requireNamespace("rstantools", quietly = TRUE)) {
    expect_identical(rstantools::posterior_interval(fit, prob = 0.8), pi)
    expect_identical(rstantools::prior_summary(fit), prior_summary(fit))
  }
})

test_that("prior_summary, nobs and logLik say what the model is", {
  fit <- small_fit()
  ps <- prior_summary(fit)
  expect_s3_class(ps, "mirvo_prior_summary")
  expect_identical(ps$parameter, c("omega", "b2p", "b2a", "proj", "mu0", "beta[x]", "beta[gb]",
                                   "beta[gc]", "sigma0^2, sigma1^2", "lam (tail weights)"))
  expect_identical(ps$prior[ps$parameter == "b2p"], "gamma(shape 10, scale 1)")
  expect_identical(ps$prior[ps$parameter == "beta[x]"], "Cauchy(0, 0.3333)")
  expect_output(print(ps), "Priors")
  expect_identical(nobs(fit), 60L)
  expect_error(logLik(fit), "no single maximised log-likelihood.*fit\\$draws\\[\\[chain\\]\\]\\$loglik")
  expect_error(AIC(fit), "logLik\\(\\), AIC\\(\\) and BIC\\(\\) are not defined")
})

test_that("the examples' fit is made once and coda still reads the draws", {
  a <- example_fit()
  expect_identical(example_fit(), a)
  expect_identical(deparse(a$call[[1]]), "mirvo")
  expect_error(example_fit(refresh = NA), "'refresh' must be TRUE or FALSE")
  mc <- coda::as.mcmc.list(a, tau = 0.5)
  expect_identical(coda::varnames(mc), c("(Intercept)[tau=0.5]", "speed[tau=0.5]", "logpost"))
  expect_identical(coda::niter(mc), a$settings$ndraw)
})
