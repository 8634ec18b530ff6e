test_that("newdata is checked against the terms of the fit", {
  fit <- small_fit()
  x <- c(0.1, 0.9)   # a covariate of the same name in the calling environment
  g <- factor(c("a", "b"))
  cases <- list(
    list(data.frame(x = c("0.2", "0.8"), g = "a"),
         "variable 'x' was fitted with type \"numeric\" but type \"character\" was supplied"),
    list(data.frame(), "'newdata' lacks the covariate(s) 'x', 'g' used by the fit"),
    list(data.frame(x = 0.5), "'newdata' lacks the covariate(s) 'g'"),
    list(data.frame(x = 0.5, g = "d"), "factor 'g' has level(s) 'd' that the fit did not see"),
    list(data.frame(x = 0.5, g = factor("z")), "factor 'g' has level(s) 'z'"),
    list(data.frame(x = 0.5, g = 2), "variable 'g' was fitted with type \"factor\""),
    list(data.frame(x = c(0.5, Inf), g = "a"), "infinite covariate values in row(s) 2"),
    list(1:3, "'newdata' must be a data frame")
  )
  for (cs in cases)
    expect_error(suppressWarnings(predict(fit, cs[[1]])), cs[[2]], fixed = TRUE,
                 info = cs[[2]])
  # factor levels given as text, in any order, are fine
  expect_length(predict(fit, data.frame(x = c(0.3, 0.3), g = c("c", "a"))), 2)
})

test_that("missing covariates give NA rows under na.pass and na.exclude", {
  fit <- small_fit()
  nd <- data.frame(x = c(0.2, NA, 0.8, 0.5), g = c("a", "b", NA, "c"),
                   row.names = c("r1", "r2", "r3", "r4"))
  full <- predict(fit, nd[c(1, 4), ], tau = c(0.25, 0.75))
  for (args in list(list(tau = c(0.25, 0.75)),
                    list(tau = 0.5, interval = "credible"),
                    list(type = "cdf", y = c(1, 3)),
                    list(type = "density", y = 2, interval = "credible"))) {
    p <- do.call(predict, c(list(fit, nd), args))
    rows <- if (is.matrix(p) || length(dim(p)) == 3L) asplit(p, 1L) else as.list(p)
    expect_length(rows, 4)
    expect_true(all(is.na(unlist(rows[2:3]))), info = deparse(args))
    expect_true(all(is.finite(unlist(rows[c(1, 4)]))), info = deparse(args))
  }
  p <- predict(fit, nd, tau = c(0.25, 0.75))
  expect_identical(p[c(1, 4), ], full)
  expect_identical(rownames(p), rownames(nd))
  expect_identical(rownames(predict(fit, nd, tau = c(0.25, 0.75), na.action = na.omit)),
                   c("r1", "r4"))
  ex <- predict(fit, nd, tau = c(0.25, 0.75), na.action = na.exclude)
  expect_identical(ex, p)
  expect_error(predict(fit, nd, na.action = na.fail), "missing values")
})

test_that("the conditional distribution inverts each draw's quantile function", {
  one <- one_draw_fit()
  nd <- data.frame(x = c(0.3, 0.7), g = c("b", "a"))
  tau <- c(0.05, 0.3, 0.5, 0.9)
  q <- predict(one, nd, tau = tau)
  for (r in 1:2) {
    # on the grid of levels the distribution function is exactly tau
    cdf <- predict(one, nd[r, ], type = "cdf", y = q[r, ])
    expect_equal(as.vector(cdf), tau, tolerance = 1e-9)
    # and its slope, the density, is the grid step over the quantile step
    step <- 1 / 400
    qq <- predict(one, nd[r, ], tau = c(0.3, 0.3 + step))
    dens <- predict(one, nd[r, ], type = "density", y = mean(qq))
    expect_equal(unname(dens), step / (qq[2] - qq[1]), tolerance = 1e-9)
  }
  # between grid levels the quantile function is interpolated linearly
  off <- predict(one, nd, tau = 0.3013)
  expect_equal(diag(predict(one, nd, type = "cdf", y = off)), c(0.3013, 0.3013),
               tolerance = 1e-4)
})

test_that("distribution functions and densities agree over the posterior", {
  fit <- small_fit()
  nd <- data.frame(x = c(0.2, 0.8), g = c("a", "c"))
  y <- seq(-4, 8, length.out = 801)
  cdf <- predict(fit, nd, type = "cdf", y = y, interval = "credible", level = 0.8)
  dens <- predict(fit, nd, type = "density", y = y)
  expect_equal(dim(cdf), c(2L, 3L, 801L))
  expect_equal(dimnames(cdf)[[2]], c("fit", "lower", "upper"))
  for (r in 1:2) {
    f <- cdf[r, "fit", ]
    expect_true(all(diff(f) >= 0) && all(f >= 0 & f <= 1))
    # (the posterior mean of F(y | x) may leave the central interval where
    # most draws put y outside a bounded tail's support)
    expect_true(all(cdf[r, "lower", ] <= cdf[r, "upper", ]))
    # the integral of the density is the increase of the distribution function
    area <- sum(diff(y) * (dens[r, -1] + dens[r, -801]) / 2)
    expect_equal(area, unname(f[801] - f[1]), tolerance = 0.01)
  }
  # the predictive median sits near the posterior median of Q(0.5 | x)
  med <- predict(fit, nd, tau = 0.5)
  at <- predict(fit, nd, type = "cdf", y = med[1])
  expect_equal(unname(at[1]), 0.5, tolerance = 0.1)
  expect_error(predict(fit, nd, type = "cdf"), "type = \"cdf\" needs 'y'")
  expect_error(predict(fit, nd, type = "density", y = c(1, NA)), "'y' must be a numeric vector of finite")
})

test_that("beyond the data each draw's quantiles are rearranged before inversion", {
  fit <- small_fit()
  far <- data.frame(x = 6, g = "a")
  expect_warning(cdf <- predict(fit, far, type = "cdf", y = seq(-20, 40, by = 2)),
                 "outside the range")
  expect_true(all(diff(cdf) >= 0) && all(cdf >= 0 & cdf <= 1))
})
