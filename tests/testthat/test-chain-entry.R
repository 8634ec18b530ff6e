# The one-call-per-chain entry against the raw sampler entry: with the
# adaptation off and no thinning, the same seed gives exactly the same draws.

# The base of the original model, as the compiled entries know it.
original_base <- list(kind = 0L, df = 1)

raw_entry <- function(d, nsweep, do_rho, do_base) {
  nvar <- ncol(d$x)
  nnode <- length(d$pnodes)
  utils::capture.output(out <- .C(mirvo:::C_mirvo,
    x = as.double(d$x), y = d$y,
    dims = as.integer(c(length(d$nrep), nnode, d$ngrid, nsweep, nvar, d$nrep)),
    pnodes = d$pnodes, anodes = d$anodes, hpar = d$hpar, tune = d$tune,
    theta = d$theta, b2 = d$b2, omega = d$omega, proj = d$proj,
    st_b2 = double(2 * nsweep), st_xi = double(nnode * nsweep),
    st_omega = double(nnode * nsweep), st_proj = double(nvar * nsweep),
    st_px = double(2 * nsweep), st_theta = double((nvar + 3) * nsweep),
    st_loglik = double(nsweep), st_logpost = double(nsweep),
    st_logdetR = double(nsweep), acpt = double(5),
    doRho = as.integer(do_rho), doBase = as.integer(do_base),
    tuneBase = d$tune_base, acptBase = double(3)))
  out
}

test_that("a chain in one call gives the raw entry's draws bit for bit", {
  cases <- expand.grid(nvar = 1:3, do_rho = c(FALSE, TRUE), do_base = c(FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- sampler_data(n = 25 + 5 * i, nvar = cs$nvar, seed = i)
    set.seed(100 + i)
    raw <- raw_entry(d, 30, cs$do_rho, cs$do_base)
    set.seed(100 + i)
    new <- do.call(run_sampler, c(d, nsweep = 30, do_rho = cs$do_rho, do_base = cs$do_base))
    info <- paste(names(cs), unlist(cs), collapse = " ")
    for (nm in c("b2", "xi", "omega", "proj", "px", "theta", "loglik", "logpost", "logdetR"))
      expect_identical(as.vector(new[[nm]]), raw[[paste0("st_", nm)]], info = paste(info, nm))
    expect_identical(unname(new$acpt), raw$acpt, info = info)
    expect_identical(unname(new$acpt_base), raw$acptBase, info = info)
    # and R's random stream is left at the same point
    expect_identical(runif(1), {set.seed(100 + i); raw_entry(d, 30, cs$do_rho, cs$do_base); runif(1)},
                     info = info)
  }
})

test_that("burn-in and thinning keep exactly the sweeps they name", {
  d <- sampler_data(nvar = 2)
  set.seed(7)
  all <- do.call(run_sampler, c(d, nsweep = 23))
  x1 <- d$x[c(1L, cumsum(d$nrep)[-length(d$nrep)] + 1L), , drop = FALSE]
  set.seed(7)
  part <- mirvo:::chain_entry(
    x1, d$y, d$nrep, d$pnodes, d$anodes, d$ngrid, d$hpar,
    start = list(theta = d$theta, b2 = d$b2, omega = d$omega, proj = d$proj),
    control = list(nsweep = 23L, burn = 5L, thin = 3L, adapt = FALSE, do_rho = TRUE,
                   do_base = TRUE, verbose = FALSE, tune = chain_tune(d),
                   base = original_base))
  keep <- 5L + 3L * (1:6)
  expect_identical(unname(part$theta), unname(all$theta[, keep]))
  expect_identical(unname(part$xi), unname(all$xi[, keep]))
  expect_identical(part$logpost, all$logpost[keep])
  # scales not given start from the move table's defaults
  tab <- sampler_moves()
  def <- stats::setNames(tab$scale, tab$move)[!is.na(tab$scale)]
  def[names(chain_tune(d))] <- chain_tune(d)
  expect_identical(part$tune, def)
})

test_that("the burn-in adapts the proposal scales toward useful acceptance rates", {
  d <- sampler_data(n = 60)
  x1 <- d$x[c(1L, cumsum(d$nrep)[-length(d$nrep)] + 1L), , drop = FALSE]
  tune <- c(node = 5, b2p = 1, b2a = 1, proj = 0.3, rho = 0.1, mu0 = 2, beta = 5,
            sigma = 2)  # far too wide
  set.seed(3)
  out <- mirvo:::chain_entry(
    x1, d$y, d$nrep, d$pnodes, d$anodes, d$ngrid, d$hpar,
    start = list(theta = d$theta, b2 = d$b2, omega = d$omega, proj = d$proj),
    control = list(nsweep = 1500L, burn = 1000L, thin = 1L, adapt = TRUE, do_rho = FALSE,
                   do_base = TRUE, verbose = FALSE, tune = tune, base = original_base))
  expect_true(all(out$tune[c("node", "mu0", "beta", "sigma")] < tune[c(1, 6, 7, 8)]))
  expect_gt(min(out$acpt[c("node", "mu0", "beta", "sigma")]), 0.08)
  # moves that never ran keep their scales
  expect_identical(out$tune[["rho"]], 0.1)
  expect_identical(out$tune[["proj"]], 0.3)
})

test_that("the checked entries refuse vectors of the wrong length or type", {
  d <- sampler_data()
  x1 <- d$x[c(1L, cumsum(d$nrep)[-length(d$nrep)] + 1L), , drop = FALSE]
  ctl <- list(nsweep = 5L, burn = 0L, thin = 1L, adapt = FALSE, do_rho = TRUE,
              do_base = TRUE, verbose = FALSE, tune = chain_tune(d),
              report_seconds = 0, base = original_base)
  st <- list(theta = d$theta, b2 = d$b2, omega = d$omega, proj = d$proj)
  call <- function(...) {
    a <- list(x = x1, y = d$y, nrep = d$nrep, pnodes = d$pnodes, anodes = d$anodes,
              ngrid = d$ngrid, hpar = d$hpar, start = st, control = ctl)
    a[names(list(...))] <- list(...)
    .Call(mirvo:::C_mirvo_chain, a$x, a$y, a$nrep, a$pnodes, a$anodes, a$ngrid, a$hpar,
          a$start, a$control, NULL)
  }
  cases <- list(
    list(list(y = d$y[-1]), "'y' must have length"),
    list(list(nrep = as.double(d$nrep)), "'nrep' must be an integer vector"),
    list(list(anodes = d$anodes[-1]), "'anodes' must have length"),
    list(list(hpar = d$hpar[-1]), "'hpar' must have length"),
    list(list(ngrid = 1L), "'ngrid' must be >= 2"),
    list(list(start = utils::modifyList(st, list(omega = 1))), "'omega' must have length"),
    list(list(start = st[-2]), "no entry 'b2'"),
    list(list(control = utils::modifyList(ctl, list(thin = 0L))), "'thin' must be >= 1"),
    list(list(control = utils::modifyList(ctl, list(tune = 1))), "'tune' must be named"),
    list(list(control = utils::modifyList(ctl, list(tune = c(nodes = 1)))),
         "'tune' has an entry 'nodes' that is not a known move"),
    list(list(control = utils::modifyList(ctl, list(tune = c(block = 1)))),
         "'tune' has an entry 'block', which is not tuned"),
    list(list(control = utils::modifyList(ctl, list(tune = c(node = -1)))),
         "'tune' must be finite and >= 0"),
    list(list(control = utils::modifyList(ctl, list(plan = list(blocks = 1L)))),
         "'plan' has an entry 'blocks' that is not a known move"),
    list(list(control = utils::modifyList(ctl, list(plan = list(block = -1L)))),
         "'plan$block' must be >= 0"),
    list(list(x = as.vector(x1)), "'x' must be a matrix"))
  for (cs in cases)
    expect_error(do.call(call, cs[[1]]), cs[[2]], fixed = TRUE, info = cs[[2]])
  expect_error(.Call(mirvo:::C_mirvo_curves, 0.5, c(0, 1), 11L, c(1, 1), 0),
               "'anodes' must have length 1")
  expect_error(.Call(mirvo:::C_mirvo_curves, 0.5, 0, 11L, c(1, 1, 1), 0),
               "two values per draw")
})

test_that("the move table names the plan, the scales and the rates of a fit", {
  tab <- sampler_moves()
  expect_identical(names(tab), c("move", "step", "per_sweep", "scale", "lower", "upper"))
  fit <- small_fit()
  tuned <- tab$move[!is.na(tab$scale)]
  expect_identical(colnames(fit$tune), tuned)
  # the default sweep's moves report their rates; moves it never makes do not
  made <- tab$move[tab$per_sweep > 0]
  expect_setequal(colnames(fit$acceptance), made)
  expect_true(all(unique(tab$step) %in% names(fit$settings$plan)))
})
