# A few gross outliers must not break a fit: the quantiles at the other rows
# follow what the other responses say, as quantreg::rq's on those responses
# do, and every coefficient, interval and prediction stays finite.

test_that("a few gross outliers leave the fit where the other responses put it", {
  skip_if_not_installed("quantreg")
  skip_if_not_installed("posterior")
  # n, outliers in MADs from the median (rows 1, 2, ...), seed; the first
  # three are the data of the report: one outlier of 1e3 to 1e8 MADs, which
  # gave R-hat 2 and infinite coefficients when the starting scales and
  # direction followed the outliers
  cases <- list(
    list(n = 60, mads = 1e3, seed = 1),
    list(n = 60, mads = 1e4, seed = 1),
    list(n = 60, mads = 1e8, seed = 1),
    list(n = 60, mads = -1e6, seed = 4)
  )
  for (cs in cases) {
    z <- outlier_data(cs$n, cs$mads, cs$seed)
    fit <- mirvo(y ~ x + z, data = z$data, nsweep = 10000, seed = cs$seed)
    r <- outlier_check(fit, z$data, z$out)
    info <- sprintf("n = %d, outliers %s MADs, seed %d", cs$n, paste(cs$mads, collapse = ", "),
                    cs$seed)
    expect_true(r$finite, info = info)
    expect_true(r$monotone, info = info)
    expect_lt(r$rhat, 1.1)
    # measured: largest 0.5, mean 0.3
    expect_true(all(r$max_gap < 1), info = paste(info, format(r$max_gap, digits = 2)))
    expect_true(all(r$mean_gap < 0.5), info = paste(info, format(r$mean_gap, digits = 2)))
  }
})

test_that("curves that reach 0 or 1 inside the grid have zero density", {
  d <- sampler_data()
  s <- list(x = d$x, y = d$y, nrep = d$nrep, nobs = length(d$nrep), nvar = 1L, nnode = 6L,
            ngrid = 101L)
  score <- function(omega, base)
    mirvo:::eval_state(s, d$pnodes, d$anodes, d$hpar, d$theta, c(10, 1), omega, d$proj,
                       mirvo:::make_base(base))$logpost
  # node values; whether the curves reach 0 or 1 before the ends of the grid
  cases <- list(list(rep(0, 6), FALSE), list(c(700, rep(0, 5)), TRUE),
                list(c(rep(0, 5), -700), TRUE), list(c(40, rep(0, 5)), TRUE))
  for (cs in cases) {
    cv <- quantile_curves(c(10, 1), cs[[1]], d$pnodes, d$anodes, 101)
    inner <- c(cv$q0[2:100], cv$q1[2:100])
    expect_identical(any(inner == 0 | inner == 1), cs[[2]])
    for (b in c("lambda", "logistic", "normal"))
      expect_identical(score(cs[[1]], b) == -Inf, cs[[2]], info = b)
    # the clamped Cauchy of the original model keeps such curves finite
    expect_true(is.finite(score(cs[[1]], "clamped_cauchy")))
  }
})

test_that("levels whose coefficients are not finite in doubles are refused", {
  # two gross low outliers give heavy lower tails (weights below -1), whose
  # quantiles at 1e-300 pass the largest double
  z <- outlier_data(60, c(-0.9e8, -1e7), 1)
  fit <- mirvo(y ~ x + z, data = z$data, nsweep = 2000, seed = 1)
  msg <- "the coefficient functions cannot be evaluated at tau = 1e-300"
  for (call in list(quote(coef(fit, tau = c(0.5, 1e-300))), quote(confint(fit, tau = 1e-300)),
                    quote(predict(fit, tau = 1e-300))))
    expect_error(eval(call), msg, fixed = TRUE, info = deparse(call))
  expect_true(all(is.finite(coef(fit, tau = c(1e-6, 0.5, 1 - 1e-6)))))
})
