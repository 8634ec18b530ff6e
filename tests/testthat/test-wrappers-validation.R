test_that("quantile_curves rejects bad input, naming the argument", {
  ok <- list(b2 = c(1, 1), xi = c(0, 0), pnodes = c(0, 1), anodes = c(0, 1), ngrid = 5)
  cases <- list(
    list(list(ngrid = 1), "'ngrid' must be a single integer >= 2"),
    list(list(ngrid = 2.5), "'ngrid' must be a single integer >= 2"),
    list(list(ngrid = c(5, 6)), "'ngrid' must be a single integer >= 2"),
    list(list(ngrid = NA), "'ngrid' must be a single integer >= 2"),
    list(list(b2 = c(1, 1, 1)), "'b2' must have an even length"),
    list(list(b2 = matrix(1, 3, 2)), "'b2' must be a matrix with 2 rows"),
    list(list(b2 = c(1, NA)), "'b2' must contain only finite"),
    list(list(b2 = c(1, -1)), "'b2' must be non-negative"),
    list(list(b2 = "a"), "'b2' must be a numeric vector"),
    list(list(xi = c(0, 0, 0)), "'xi' must have length 2"),
    list(list(xi = matrix(0, 1, 2)), "'xi' must be a 2 x 1 matrix"),
    list(list(xi = c(0, Inf)), "'xi' must contain only finite"),
    list(list(anodes = 0), "'anodes' must have length 2"),
    list(list(pnodes = c(0, NaN)), "'pnodes' must contain only finite"),
    list(list(pnodes = c(0, 1.5)), "must lie in the unit square"),
    list(list(anodes = c(-0.1, 1)), "must lie in the unit square")
  )
  for (cs in cases)
    expect_error(do.call(quantile_curves, utils::modifyList(ok, cs[[1]])), cs[[2]],
                 fixed = TRUE)
})

test_that("run_sampler rejects bad input, naming the argument", {
  ok <- sampler_data()
  n <- length(ok$y)
  unsorted <- ok$y
  i <- which(ok$nrep > 1)[1]
  cases <- list(
    list(list(ngrid = 1), "'ngrid' must be a single integer >= 2"),
    list(list(nsweep = -1), "'nsweep' must be a single integer >= 0"),
    list(list(nrep = c(n - 1, 1, 0)), "every 'nrep' must be >= 1"),
    list(list(nrep = n), "'nrep' must have length >= 2"),
    list(list(nrep = c(1, n)), "sum(nrep)"),
    list(list(y = ok$y[-1]), "'y' must have length"),
    list(list(y = replace(ok$y, 1, NA)), "'y' must contain only finite"),
    list(list(x = replace(ok$x, 1, Inf)), "'x' must contain only finite"),
    list(list(x = ok$x[, 0, drop = FALSE]), "nvar >= 1"),
    list(list(pnodes = numeric(0), anodes = numeric(0), omega = numeric(0)), "nnode >= 1"),
    list(list(omega = rep(0, 5)), "'omega' must have length 6"),
    list(list(b2 = c(1, 0)), "'b2' must be positive"),
    list(list(theta = c(1, 2, 0.6, 1.5)), "correlation rho"),
    list(list(theta = c(1, 2, 0, 0.5)), "common scale"),
    list(list(theta = c(1, 2, 0.6)), "'theta' must have length 4"),
    list(list(hpar = ok$hpar[-1]), "'hpar' must have length 9"),
    list(list(hpar = replace(ok$hpar, 2, 0)), "'hpar' entries"),
    list(list(tune = c(-1, 0, 0, 0, 0)), "'tune' must be >= 0"),
    list(list(tune = c(NA, 0, 0, 0, 0)), "'tune' must contain only finite"),
    list(list(tune_base = c(0, 0)), "'tune_base' must have length 3"),
    list(list(proj = 0), "zero width"),
    list(list(proj = c(1, 1)), "'proj' must have length 1"),
    list(list(do_rho = NA), "'do_rho' must be TRUE or FALSE"),
    list(list(x = ok$x * rep(c(1, 2), length.out = n)), "identical within each observation"),
    # nodes that mirvo() refuses
    list(list(pnodes = c(0, 0.5, 1.2, 0, 0.5, 1)), "must lie in the unit square"),
    list(list(anodes = c(0, 0, 0, 1, 1, 2)), "must lie in the unit square"),
    # starting states the chain could not move from
    list(list(theta = c(1, 2, 0.6, 0)), "'theta[4]' (the correlation rho) must lie strictly inside (0, 1)"),
    list(list(theta = c(1, 2, 0.6, 1)), "strictly inside (0, 1): at 0 or 1 one of the scales"),
    list(list(theta = c(1, 2, 1e300, 0.5)), "'theta[3]' (the common scale) is too large"),
    list(list(theta = c(1, 2, 1e-300, 0.5)), "log posterior -Inf (some responses lie outside"),
    list(list(theta = c(1e300, 2, 0.6, 0.5)), "log posterior -Inf (some responses lie outside"),
    list(list(omega = rep(1e300, 6)), "the chain could not move from it"),
    list(list(proj = 1e300), "the chain could not move from it")
  )
  for (cs in cases) {
    args <- utils::modifyList(ok, cs[[1]])
    args$nsweep <- if (is.null(cs[[1]]$nsweep)) 1 else cs[[1]]$nsweep
    expect_error(do.call(run_sampler, args), cs[[2]], fixed = TRUE)
  }
  # responses out of order within an observation
  d <- ok
  d$x <- rbind(d$x[1, , drop = FALSE], d$x)
  d$y <- c(d$y[1] + 1, d$y)
  d$nrep[1] <- d$nrep[1] + 1
  d$nsweep <- 1
  expect_error(do.call(run_sampler, d), "nondecreasing within each observation")
  # extreme but finite starts that the chain moves away from
  for (cs in list(list(b2 = c(1e300, 1e300)), list(omega = rep(c(1e3, -1e3), 3)))) {
    set.seed(1)
    out <- do.call(quiet_run, c(list(ok, 40), cs))
    expect_true(all(is.finite(out$logpost)))
    expect_gt(max(out$acpt), 0)
  }
})

test_that("mirvo_threads validates its argument", {
  expect_error(mirvo_threads(0), "'n' must be a single integer >= 1")
  expect_true(mirvo_threads() >= 1)
})
