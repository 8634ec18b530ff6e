# The preparation of the data: grouping, scale-free checks, degenerate data.

# The grouping by string keys that group_responses() used before, kept as
# the reference: one key per row from the exact bits of each value.
group_by_keys <- function(x, y) {
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  key <- if (ncol(x) == 0L) rep("", nrow(x)) else
    do.call(paste, c(lapply(seq_len(ncol(x)), function(j) sprintf("%a", x[, j] + 0)),
                     sep = "\r"))
  obs <- match(key, unique(key))
  ord <- order(obs, y, method = "radix")
  list(x = x[ord, , drop = FALSE], y = as.double(y[ord]),
       nrep = tabulate(obs, nbins = max(obs, 0L)), order = ord, obs = obs)
}

test_that("group_responses groups as the string keys do, on tricky rows", {
  set.seed(5)
  many <- matrix(sample(c(-1, 0, 1), 300, replace = TRUE), 60, 5)
  cases <- list(
    zeros = list(cbind(c(0, -0, 0, -0, 1)), c(3, 1, 2, 2, 0)),
    zero_rows = list(cbind(c(-0, 0, -0, 0), c(5, 1, 1, 5)), c(4, 3, 2, 1)),
    ties = list(cbind(rep(c(2, 1), each = 4)), c(1, 1, 0, 1, 2, 2, 2, 0)),
    one_column = list(cbind(round(runif(50), 1)), rnorm(50)),
    many_columns = list(many, rnorm(60)),
    integers = list(matrix(sample(1:3, 40, replace = TRUE), 20, 2), rpois(20, 3)),
    near = list(cbind(c(1, 1 + .Machine$double.eps, 1, 1 - .Machine$double.eps / 2)), 4:1),
    no_columns = list(matrix(0, 4, 0), c(2, 1, 4, 3)),
    single_row = list(cbind(1, 2), 5),
    empty = list(matrix(0, 0, 2), numeric(0)),
    vector = list(c(3, 1, 3, 2), c(1, 2, 3, 4)),
    # every row distinct through one column, which is not the last
    distinct = list(cbind(rnorm(60), rep(1:2, 30)), rnorm(60)),
    distinct_integers = list(cbind(sample(40), rep(1:2, 20)), rnorm(40)),
    # a column distinct in the first rows with a tie after them
    late_tie = list(cbind(c(seq_len(1200), 7), rep(c(0, 1), length.out = 1201)), rnorm(1201))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(group_responses(cs[[1]], cs[[2]]), group_by_keys(cs[[1]], cs[[2]]),
                     info = nm)
  }
  g <- group_responses(cbind(c(0, -0, 1)), c(2, 1, 0))
  expect_identical(g$nrep, c(2L, 1L))
  for (bad in list(NaN, NA, Inf))
    expect_error(group_responses(cbind(c(1, bad)), 1:2), "'x' must contain only finite values")
})

test_that("the design without an intercept column is the one with it, dropped", {
  set.seed(2)
  d <- data.frame(x1 = rnorm(30), x2 = runif(30), x3 = rnorm(30), k = rep(1:3, 10),
                  y = rnorm(30))
  d$m <- cbind(a = rnorm(30), b = rnorm(30))
  d$m2 <- matrix(rnorm(60), 30)
  forms <- list(y ~ x1, y ~ x1 * x2, y ~ poly(x3, 2) + I(x1^2), y ~ log(x2) + x1:x3,
                y ~ m + k + x1, y ~ m2, y ~ splines::ns(x2, 3) + x3)
  for (f in forms) {
    mf <- model.frame(f, d)
    mt <- attr(mf, "terms")
    full <- model.matrix(mt, mf)[, -1L, drop = FALSE]
    X <- mirvo:::design_matrix(mt, mf)
    # the fit's design: without row names, the same bits
    expect_identical(unname(unclass(X)[, ]), unname(full[, ]), info = deparse(f))
    fx <- mirvo:::fit_matrix(mt, mf)
    expect_identical(dimnames(fx), list(NULL, colnames(full)), info = deparse(f))
    expect_identical(attr(fx, "assign"), attr(model.matrix(mt, mf), "assign")[-1L],
                     info = deparse(f))
  }
})

# A fit of y ~ x quick enough for a table of cases.
quick_fit <- function(d, ...) mirvo(y ~ x, data = d, nsweep = 120, chains = 1, seed = 3,
                                    ngrid = 51, ...)

test_that("acceptance does not depend on the covariate's units", {
  set.seed(8)
  base <- data.frame(x = runif(40))
  base$y <- 1 + 2 * base$x + (0.5 + base$x) * rnorm(40)
  big <- sample(1e12 + (1:400) * 1e3, 40)
  cases <- list(
    list("x * 1e-13", function(x) x * 1e-13, "fits"),
    list("x + 1e8", function(x) x + 1e8, "fits"),
    list("x * 1e300", function(x) x * 1e300, "fits"),
    list("large integers", function(x) round(x * 1e6) + 1e12, "fits"),
    list("integers near 1e12", function(x) big, "fits"),
    list("x * 1e-300", function(x) x * 1e-300, "fits"),
    list("x * 1e-305", function(x) x * 1e-305, "are too far apart"),
    list("constant", function(x) rep(1e-13, length(x)), "'x' are constant"),
    list("constant large", function(x) rep(1e300, length(x)), "'x' are constant")
  )
  for (cs in cases) {
    d <- base
    d$x <- cs[[2]](d$x)
    if (cs[[3]] == "fits") {
      fit <- quick_fit(d)
      cf <- coef(fit, tau = c(0.1, 0.5, 0.9))
      expect_true(all(is.finite(cf)), info = cs[[1]])
      expect_true(all(is.finite(fit$draws[[1]]$logpost)), info = cs[[1]])
      p <- predict(fit, tau = c(0.1, 0.5, 0.9))
      expect_true(all(p[, 1] <= p[, 2] & p[, 2] <= p[, 3]), info = cs[[1]])
    } else {
      expect_error(quick_fit(d), cs[[3]], fixed = TRUE, info = cs[[1]])
    }
  }
  # scaling by a power of two standardises to the same bits: the same draws,
  # and coefficients scaled back exactly
  ref <- quick_fit(base)
  for (k in c(-43, 997)) {
    d <- base
    d$x <- d$x * 2^k
    fit <- quick_fit(d)
    expect_identical(fit$draws, ref$draws, info = k)
    expect_equal(coef(fit)[["x"]] * 2^k, coef(ref)[["x"]], tolerance = 1e-12, info = k)
  }
})

test_that("collinear covariates are refused whatever their units, and named", {
  set.seed(4)
  d <- data.frame(x = runif(40), w = rnorm(40))
  d$y <- d$x + rnorm(40)
  cases <- list(
    list(function(d) transform(d, z = 2 * x + 1), "'x', 'z' are collinear"),
    list(function(d) transform(d, x = x + 1e8, z = 3 * (x + 1e8)), "'x', 'z' are collinear"),
    list(function(d) transform(d, x = x * 1e-13, w = w * 1e-13, z = (x - w) * 1e-13),
         "'x', 'w', 'z' are collinear"),
    list(function(d) transform(d, x = x * 1e300, z = -x * 1e300), "'x', 'z' are collinear")
  )
  for (cs in cases)
    expect_error(mirvo(y ~ x + w + z, data = cs[[1]](d), nsweep = 20, chains = 1),
                 cs[[2]], fixed = TRUE)
  # nearly but not exactly collinear, in large units: fits
  d$z <- (d$x + 1e-3 * d$w + 1e8)
  fit <- mirvo(y ~ x + z, data = d, nsweep = 100, chains = 1, seed = 1, ngrid = 51)
  expect_true(all(is.finite(coef(fit))))
})

test_that("degenerate data get a clear error that names the user's variables", {
  set.seed(1)
  d <- data.frame(x = runif(40), z = rnorm(40))
  d$y <- 1 + 2 * d$x
  d$dist <- exp(d$x + rnorm(40))
  out <- d
  out$dist[7] <- 1e200
  infy <- d
  infy$dist[3] <- Inf
  run <- function(f, data, nsweep = 20, ...) mirvo(f, data = data, nsweep = nsweep, chains = 1, ...)
  cases <- list(
    list(quote(run(y ~ x, d)), "'y' is an exact linear function of the covariates, y = 1 + 2*x"),
    list(quote(run(I(3 - x + z) ~ x + z, d)), "I(3 - x + z) = 3 - 1*x + 1*z"),
    list(quote(run(I(1e8 + x) ~ x, d)), "exact linear function"),
    list(quote(run(y ~ x + offset(100 * x), d)), "offset() terms in 'formula' are not supported"),
    list(quote(run(I(2 * dist) ~ x, out)), "the response 'I(2 * dist)' has 1 value(s) more than 1e+08"),
    list(quote(run(dist ~ x, out)), "(the most extreme: 1e+200)"),
    list(quote(run(log(dist) ~ x, infy)), "the response 'log(dist)' has missing or non-finite"),
    list(quote(run(dist ~ x, d, start = list(mu0 = 1e300))), "'start$mu0' must lie in"),
    list(quote(run(dist ~ x, d, start = list(sigma0 = 1e-300))), "'start$sigma0' must lie in"),
    list(quote(run(dist ~ x, d, start = list(omega = rep(1e300, 10)))), "'start$omega' must lie in"),
    list(quote(run(dist ~ x, d, start = list(b2 = c(1e300, 1)))), "'start$b2' must lie in"),
    list(quote(run(dist ~ x, d, start = list(mu0 = 1e7, sigma0 = 1e-7, sigma1 = 1e-7))),
         "40 response(s) lie outside the range of the starting quantile curves; check the values given in 'start' ('start$mu0', 'start$sigma0', 'start$sigma1')")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # an exact line plus noise fits
  d$y <- d$y + 1e-6 * rnorm(40)
  expect_s3_class(run(y ~ x, d, nsweep = 60), "mirvo")
})

test_that("missing values: the na.action is applied as model.frame() applies it", {
  set.seed(6)
  d <- data.frame(x = runif(30), z = rnorm(30))
  d$y <- d$x + rnorm(30)
  d$x[c(4, 9)] <- NA
  run <- function(...) mirvo(y ~ x + z, data = d, nsweep = 60, chains = 1, seed = 2, ...)
  a <- run()
  expect_equal(nobs(a), 28L)
  expect_identical(unname(attr(a$na.action, "class")), "omit")
  expect_identical(names(residuals(a)), setdiff(as.character(1:30), c("4", "9")))
  expect_equal(nobs(run(na.action = na.exclude)), 28L)
  expect_equal(nobs(run(na.action = "na.omit")), 28L)
  expect_error(run(na.action = na.fail), "missing values")
  keep <- complete.cases(d)
  b <- mirvo(y ~ x + z, data = d[keep, ], nsweep = 60, chains = 1, seed = 2)
  expect_identical(a$draws, b$draws)
  # a frame without missing values keeps its row names
  rownames(d) <- paste0("r", 1:30)
  expect_identical(names(residuals(run())), paste0("r", 1:30)[keep])
})

test_that("a fit keeps its data once: row names apart and compact, curves from the draws", {
  set.seed(3)
  d <- data.frame(x = runif(40))
  d$y <- 1 + d$x + rnorm(40)
  fit <- mirvo(y ~ x, data = d, nsweep = 60, chains = 2, cores = 1, seed = 1)
  expect_null(names(fit$y))
  expect_null(rownames(fit$x))
  expect_null(fit$curves)
  expect_null(fit$row_names)
  expect_identical(names(fitted(fit)), as.character(1:40))
  cv <- mirvo:::fit_curves(fit)
  d2 <- fit$draws[[2]]
  expect_identical(cv[[2]], unclass(mirvo:::quantile_curves(d2$b2, d2$xi, fit$nodes$p,
                                                              fit$nodes$a, fit$ngrid)))
  # row names -> what the fit keeps
  cases <- list(list(NULL, NULL), list(as.character(1:5), NULL),
                list(c("2", "3", "7"), c(2L, 3L, 7L)), list(c("a", "b"), c("a", "b")),
                list(c("01", "2"), c("01", "2")), list(c("1.5", "2"), c("1.5", "2")))
  for (case in cases)
    expect_identical(mirvo:::compact_row_names(case[[1]]), case[[2]],
                     info = paste(case[[1]], collapse = " "))
  sub <- mirvo(y ~ x, data = d[-(1:3), ], nsweep = 60, chains = 1, seed = 1)
  expect_identical(sub$row_names, 4:40)
  expect_identical(names(residuals(sub)), as.character(4:40))
})
