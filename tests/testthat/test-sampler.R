test_that("the same seed gives the same draws, another seed other draws", {
  d <- sampler_data(nvar = 2)
  set.seed(42); a <- quiet_run(d, 40)
  set.seed(42); b <- quiet_run(d, 40)
  set.seed(43); c <- quiet_run(d, 40)
  expect_identical(a, b)
  expect_false(identical(a$logpost, c$logpost))
})

test_that("the result has the documented shapes and names", {
  d <- sampler_data(nvar = 2)
  set.seed(1)
  out <- quiet_run(d, 12)
  expect_equal(dim(out$b2), c(2L, 12L))
  expect_equal(dim(out$xi), c(6L, 12L))
  expect_equal(dim(out$omega), c(6L, 12L))
  expect_equal(dim(out$proj), c(2L, 12L))
  expect_equal(rownames(out$px), c("centre", "width"))
  expect_equal(rownames(out$theta), c("mu0", "x1", "x2", "sigma", "rho"))
  expect_length(out$logpost, 12)
  expect_named(out$acpt, c("node", "b2p", "b2a", "proj", "rho"))
  expect_named(out$acpt_base, c("mu0", "beta", "sigma"))
  # the state is the last sweep, ready to continue from
  expect_identical(out$state$b2, unname(out$b2[, 12]))
  expect_identical(out$state$omega, out$omega[, 12])
  expect_identical(out$state$proj, unname(out$proj[, 12]))
  expect_identical(unname(out$state$theta), unname(out$theta[, 12]))
  expect_true(all(out$b2 > 0))
})

test_that("nsweep = 0 stores nothing", {
  d <- sampler_data()
  expect_silent(out <- do.call(run_sampler, c(d, nsweep = 0)))
  expect_equal(dim(out$theta), c(4L, 0L))
  expect_identical(unname(out$acpt), rep(0, 5))
  expect_identical(unname(out$state$theta), d$theta)
  expect_identical(out$state$b2, d$b2)
})

test_that("the sampler is silent unless asked, and then shows its progress", {
  d <- sampler_data()
  set.seed(1)
  expect_silent(quiet <- do.call(run_sampler, c(d, nsweep = 20)))
  set.seed(1)
  lines <- capture.output(loud <- do.call(run_sampler, c(d, nsweep = 20, verbose = TRUE)))
  expect_identical(loud, quiet)
  # the hyperparameters, the starting scores, then ten progress lines
  expect_length(lines, 12)
})

test_that("with one covariate the projection never moves", {
  d <- sampler_data(nvar = 1)
  set.seed(5)
  out <- quiet_run(d, 30)
  expect_true(all(out$proj == d$proj))
  expect_identical(out$acpt[["proj"]], 0)
  expect_true(all(out$px["centre", ] == out$px["centre", 1]))
})

test_that("zero proposal scales reproduce the state and are always accepted", {
  d <- sampler_data(nvar = 2)
  rate <- 40 / (40 + 1e-10)
  cases <- list(
    list(tune = c(0, 0.5, 0.5, 0.3, 0.1), move = "node"),
    list(tune = c(0.5, 0, 0.5, 0.3, 0.1), move = "b2p"),
    list(tune = c(0.5, 0.5, 0, 0.3, 0.1), move = "b2a"),
    list(tune = c(0.5, 0.5, 0.5, 0, 0.1), move = "proj"),
    list(tune = c(0.5, 0.5, 0.5, 0.3, 0), move = "rho"))
  for (cs in cases) {
    set.seed(9)
    out <- quiet_run(d, 40, tune = cs$tune)
    expect_equal(out$acpt[[cs$move]], rate, info = cs$move)
  }
  set.seed(9)
  all0 <- quiet_run(d, 40, tune = rep(0, 5), tune_base = rep(0, 3))
  expect_equal(unname(all0$acpt), rep(rate, 5))
  expect_true(all(all0$acpt_base > 0.99))
  expect_true(all(all0$b2 == d$b2))
  expect_true(all(all0$omega == 0))
  expect_true(all(all0$theta[1, ] == d$theta[1]))
  # a correlation at the edge of [0, 1] gives a start the chain cannot leave: refused
  expect_error(quiet_run(d, 40, theta = c(1, 2, 2, 0.6, 1), do_base = FALSE),
               "strictly inside (0, 1)", fixed = TRUE)
})

test_that("a continued run picks up from the returned state", {
  d <- sampler_data()
  set.seed(2)
  a <- quiet_run(d, 15)
  b <- quiet_run(d, 15, theta = a$state$theta, b2 = a$state$b2,
                 omega = a$state$omega, proj = a$state$proj)
  expect_equal(dim(b$theta), c(4L, 15L))
  expect_true(all(is.finite(b$logpost)))
})
