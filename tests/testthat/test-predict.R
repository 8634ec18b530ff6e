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
  # each draw's density integrates to the increase of its distribution
  # function (one draw: its summaries are the draw itself)
  one <- one_draw_fit(fit)
  one_cdf <- predict(one, nd, type = "cdf", y = y)
  one_dens <- predict(one, nd, type = "density", y = y)
  expect_equal(dim(cdf), c(2L, 3L, 801L))
  expect_equal(dimnames(cdf)[[2]], c("fit", "lower", "upper"))
  for (r in 1:2) {
    f <- cdf[r, "fit", ]
    expect_true(all(diff(f) >= 0) && all(f >= 0 & f <= 1))
    # the estimate, a posterior median, lies within its central interval
    expect_true(all(cdf[r, "lower", ] <= f & f <= cdf[r, "upper", ]))
    area <- sum(diff(y) * (one_dens[r, -1] + one_dens[r, -801]) / 2)
    expect_equal(area, unname(one_cdf[r, 801] - one_cdf[r, 1]), tolerance = 0.01)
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

test_that("densities and distribution functions far in the tails lie within their intervals", {
  fit <- small_fit()
  nd <- data.frame(x = 0.5, g = "a")
  for (type in c("density", "cdf")) {
    p <- predict(fit, nd, type = type, y = c(-40, -10, 2, 15, 60), interval = "credible")
    expect_true(all(p[1, "lower", ] <= p[1, "fit", ] & p[1, "fit", ] <= p[1, "upper", ]),
                info = type)
    # the estimate is the same with and without the interval
    expect_identical(unname(predict(fit, nd, type = type, y = c(-40, -10, 2, 15, 60))[1, ]),
                     unname(p[1, "fit", ]), info = type)
    # the posterior mean, on request, with the same interval
    m <- predict(fit, nd, type = type, y = c(-40, -10, 2, 15, 60), interval = "credible",
                 estimate = "mean")
    expect_identical(m[, 2:3, ], p[, 2:3, ], info = type)
  }
  b <- mirvo:::coef_draws(fit, 0.3)[, , 1]
  expect_equal(unname(predict(fit, nd, tau = 0.3, estimate = "mean")),
               sum(c(1, 0.5, 0, 0) * colMeans(b)))
  expect_error(predict(fit, nd, estimate = "mode"), "'estimate' must be one of")
})

test_that("variables of the formula's environment are not covariates", {
  set.seed(8)
  d <- data.frame(x = runif(40), z = rnorm(40))
  d$y <- 1 + 2 * d$x + d$z + rnorm(40)
  k <- 10
  deg <- 2
  kn <- c(0.3, 0.6)
  nd <- d[c(5, 9), c("x", "z")]
  cases <- list(
    list(y ~ I(x * k) + z, "k"),
    list(y ~ poly(x, deg) + z, "deg"),
    list(y ~ I(pmin(x, kn[2])) + poly(z, deg), c("kn", "deg"))
  )
  for (cs in cases) {
    fit <- mirvo(cs[[1]], data = d, nsweep = 200, chains = 1, seed = 1)
    expect_identical(fit$constants, cs[[2]], info = deparse(cs[[1]]))
    # as lm: the constant comes from the formula's environment, and the
    # predictions at the data's own rows are the fitted values
    expect_equal(unname(predict(fit, d[1:3, c("x", "z")])), unname(fitted(fit)[1:3]),
                 tolerance = 1e-12, info = deparse(cs[[1]]))
    expect_length(predict(fit, nd), 2)
    # the covariates themselves are still required
    expect_error(predict(fit, nd["x"]), "'newdata' lacks the covariate(s) 'z'", fixed = TRUE)
  }
  # a vector of the data's length found outside the data is a covariate
  w <- d$z
  fit <- mirvo(y ~ x + w, data = d, nsweep = 100, chains = 1, seed = 1)
  expect_identical(fit$constants, character(0))
  expect_error(predict(fit, nd), "'newdata' lacks the covariate(s) 'w'", fixed = TRUE)
})

test_that("new data with no rows give an empty result", {
  fit <- small_fit()
  nd0 <- fixture_env$data[0, ]
  cases <- list(
    list(list(), NULL),
    list(list(tau = c(0.1, 0.9)), c(0L, 2L)),
    list(list(interval = "credible"), c(0L, 3L)),
    list(list(type = "cdf", y = c(1, 2), interval = "credible"), c(0L, 3L, 2L)),
    list(list(type = "density", y = 1), NULL)
  )
  for (cs in cases) {
    expect_silent(p <- do.call(predict, c(list(fit, nd0), cs[[1]])))
    expect_length(p, 0)
    expect_identical(dim(p), cs[[2]], info = deparse(cs[[1]]))
  }
})

test_that("na.exclude gives NA rows back in fitted, residuals and predict, as lm", {
  set.seed(6)
  d <- data.frame(x = runif(40), z = rnorm(40))
  d$y <- 1 + d$x + d$z + rnorm(40)
  d$x[c(3, 17)] <- NA
  d$y[30] <- NA
  lmfit <- lm(y ~ x + z, data = d, na.action = na.exclude)
  for (na in list(na.exclude, na.omit)) {
    fit <- mirvo(y ~ x + z, data = d, na.action = na, nsweep = 100, chains = 1, seed = 1)
    expect_identical(nobs(fit), 37L)
    full <- identical(na, na.exclude)
    n <- if (full) 40L else 37L
    res <- list(fitted(fit), residuals(fit), predict(fit),
                fitted(fit, tau = c(0.25, 0.75)), residuals(fit, tau = c(0.25, 0.75)))
    for (r in res) {
      expect_identical(NROW(r), n)
      nm <- if (is.matrix(r)) rownames(r) else names(r)
      expect_identical(nm, names(residuals(if (full) lmfit else lm(y ~ x + z, data = d))))
      if (full) expect_identical(unname(which(is.na(if (is.matrix(r)) r[, 1] else r))),
                                 c(3L, 17L, 30L))
    }
    expect_equal(as.vector(na.omit(fitted(fit) + residuals(fit))), unname(fit$y))
    # predictive draws stay those of the responses used, as pp_check() needs
    expect_identical(ncol(posterior_predict(fit, ndraws = 5, seed = 1)), 37L)
  }
})
