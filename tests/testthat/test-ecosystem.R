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
  expect_equal(gl$loglik, mean(rowSums(log_lik(fit))))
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
  expect_error(logLik(fit), "no single maximised log-likelihood.*rowSums\\(log_lik\\(fit\\)\\)")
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

test_that("every log-likelihood is that of the responses on their own scale", {
  fit <- small_fit()
  # the same data in units a hundred times smaller: the same fit, and every
  # log-likelihood lower by 60 log(100)
  d <- fixture_env$data
  d$y <- 100 * d$y
  fit100 <- mirvo(y ~ x + g, data = d, nsweep = 600, chains = 2, seed = 11)
  shift <- 60 * log(100)
  ll <- log_lik(fit)
  total <- rowSums(ll)
  expect_equal(rowSums(log_lik(fit100)), total - shift, tolerance = 1e-9)
  cases <- list(
    list("glance", function(f) broom::glance(f)$loglik, mean(total), "broom"),
    list("raw draws", function(f) as.vector(posterior::as_draws_df(f, variables = "raw")$loglik),
         total, "posterior"),
    # loo's elpd plus its effective number of parameters is the log of the
    # mean likelihood of each response, summed
    list("loo", function(f) {
      lo <- suppressWarnings(loo::loo(f))
      lo$estimates["elpd_loo", "Estimate"] + lo$estimates["p_loo", "Estimate"]
    }, sum(log(colMeans(exp(ll)))), "loo")
  )
  for (cs in cases) {
    if (!requireNamespace(cs[[4]], quietly = TRUE)) next
    expect_equal(cs[[2]](fit), cs[[3]], tolerance = 1e-9, info = cs[[1]])
    expect_equal(cs[[2]](fit100), cs[[2]](fit) - shift, tolerance = 1e-9, info = cs[[1]])
  }
  # with weights and censored responses, whose probabilities do not move
  skip_if_not_installed("survival")
  skip_if_not_installed("broom")
  d <- transform(cars, status = rep_len(c(1L, 1L, 0L), 50L), w = rep_len(c(1, 2, 0.5), 50L))
  cens <- mirvo(survival::Surv(dist, status) ~ speed, data = d, weights = w, nsweep = 300,
                seed = 2)
  expect_equal(broom::glance(cens)$loglik, mean(rowSums(log_lik(cens))), tolerance = 1e-9)
})

test_that("arguments that no method uses are named in a warning", {
  fit <- small_fit()
  nd <- data.frame(x = 0.5, g = "a")
  cases <- list(
    list(quote(predict(fit, nd, taus = 0.9)), "predict() does not use 'taus'"),
    list(quote(confint(fit, prob = 0.5)), "confint() does not use 'prob'"),
    list(quote(summary(fit, taus = 0.9)), "summary() does not use 'taus'"),
    list(quote(coef(fit, 0.5, 0.9)), "coef() does not use 1 unnamed argument(s)"),
    list(quote(fitted(fit, tua = 0.9)), "fitted() does not use 'tua'"),
    list(quote(residuals(fit, tua = 0.9)), "residuals() does not use 'tua'"),
    list(quote(posterior_interval(fit, level = 0.5)), "posterior_interval() does not use 'level'"),
    list(quote(log_lik(fit, draws = 10)), "log_lik() does not use 'draws'"),
    list(quote(posterior_predict(fit, draws = 10)), "posterior_predict() does not use 'draws'"),
    list(quote(model.matrix(fit, data = nd)), "model.matrix() does not use 'data'"),
    list(quote(capture.output(print(fit, taus = 0.9))), "print() does not use 'taus'")
  )
  for (cs in cases) {
    # (other warnings, such as print()'s advice on convergence, may come too)
    w <- testthat::capture_warnings(eval(cs[[1]]))
    expect_true(any(startsWith(w, cs[[2]])), info = deparse(cs[[1]]))
  }
  if (requireNamespace("broom", quietly = TRUE)) {
    expect_warning(broom::tidy(fit, conf.lvl = 0.5), "tidy() does not use 'conf.lvl'", fixed = TRUE)
    expect_warning(broom::glance(fit, tau = 0.5), "glance() does not use 'tau'", fixed = TRUE)
  }
  if (requireNamespace("posterior", quietly = TRUE))
    expect_warning(posterior::as_draws_df(fit, taus = 0.5), "as_draws_df() does not use 'taus'",
                   fixed = TRUE)
})

test_that("labels of close levels stay apart; levels that cannot be evaluated are refused", {
  fit <- small_fit()
  tau <- c(0.50001, 0.50002)
  lab <- c("tau=0.50001", "tau=0.50002")
  expect_identical(colnames(coef(fit, tau = tau)), lab)
  expect_identical(names(summary(fit, tau = tau)$coefficients), c("0.50001", "0.50002"))
  expect_identical(rownames(confint(fit, "x", tau = tau)), paste0("x[", lab, "]"))
  expect_identical(colnames(predict(fit, data.frame(x = 0.5, g = "a"), tau = tau)), lab)
  if (requireNamespace("posterior", quietly = TRUE))
    expect_identical(posterior::variables(posterior::as_draws_df(fit, tau = tau))[1:5],
                     c("(Intercept)[tau=0.50001]", "x[tau=0.50001]", "gb[tau=0.50001]",
                       "gc[tau=0.50001]", "(Intercept)[tau=0.50002]"))
  # the labels of ordinary levels are unchanged
  expect_identical(colnames(coef(fit, tau = c(0.1, 0.123456, 0.5))),
                   c("tau=0.1", "tau=0.1235", "tau=0.5"))
  cases <- list(
    list(quote(coef(fit, tau = 5e-324)), "cannot be evaluated at tau = 4.941e-324: too close to 0"),
    list(quote(coef(fit, tau = c(0.5, 5e-324))), "cannot be evaluated at tau = 4.941e-324"),
    list(quote(confint(fit, tau = 5e-324)), "cannot be evaluated at tau"),
    list(quote(predict(fit, tau = 5e-324)), "cannot be evaluated at tau"),
    list(quote(summary(fit, tau = c(0.5, 0.5))), "'tau' has repeated levels (0.5)")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("model.matrix is the design; glance of chains that never move has no warning", {
  fit <- small_fit()
  X <- model.matrix(fit)
  d <- fixture_env$data
  expect_identical(unname(X), unname(model.matrix(y ~ x + g, d)))
  expect_identical(attr(X, "assign"), c(0L, 1L, 2L, 2L))
  expect_identical(colnames(X), c("(Intercept)", "x", "gb", "gc"))
  expect_identical(rownames(X), rownames(model.matrix(y ~ x + g, d)))
  expect_identical(attr(X, "contrasts"), list(g = "contr.treatment"))
  still <- mirvo(y ~ x, d, base = "logistic", nsweep = 50, chains = 1, seed = 1,
                 moves = list(node = 0, bandwidth = 0, projection = 0, base = 0, block = 0,
                              direction = 0))
  skip_if_not_installed("broom")
  expect_silent(gl <- broom::glance(still))
  expect_true(is.na(gl$rhat_max) && is.na(gl$ess_bulk_min) && is.na(gl$ess_tail_min))
})
