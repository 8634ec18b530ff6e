test_that("R-hat and bulk and tail ESS agree with the posterior package", {
  skip_if_not_installed("posterior")
  # even and odd lengths (an odd chain loses its middle draw when split),
  # one chain and several, mixing well and badly
  cases <- list(list(1000, 2, 0.9), list(501, 4, 0.9), list(100, 1, 0.5),
                list(37, 3, 0.99), list(400, 2, 0))
  for (cs in cases) {
    x <- ar_chains(cs[[1]], cs[[2]], phi = cs[[3]])
    ours <- c(mirvo:::rhat_rank(x), mirvo:::ess_bulk_rank(x), mirvo:::ess_tail_rank(x))
    theirs <- c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x))
    expect_equal(ours, theirs, tolerance = 1e-10, info = paste(unlist(cs), collapse = " "))
  }
  # heavy tails and ties
  set.seed(2)
  x <- matrix(rcauchy(600), 300, 2)
  expect_equal(mirvo:::ess_tail_rank(x), posterior::ess_tail(x), tolerance = 1e-10)
  x <- matrix(round(rnorm(600)), 300, 2)
  expect_equal(c(mirvo:::rhat_rank(x), mirvo:::ess_bulk_rank(x)),
               c(posterior::rhat(x), posterior::ess_bulk(x)), tolerance = 1e-10)
  # a constant or non-finite variable has no diagnostics
  for (x in list(matrix(1, 10, 2), replace(ar_chains(50, 2), 3, NA)))
    expect_identical(c(mirvo:::rhat_rank(x), mirvo:::ess_bulk_rank(x), mirvo:::ess_tail_rank(x)),
                     rep(NA_real_, 3))
})

test_that("summary reports the same diagnostics with or without the posterior package", {
  fit <- small_fit()
  s <- summary(fit, tau = c(0.25, 0.75))
  old <- options(mirvo.posterior = FALSE)
  on.exit(options(old))
  s0 <- summary(fit, tau = c(0.25, 0.75))
  expect_equal(s0$diagnostics, s$diagnostics, tolerance = 1e-10)
  expect_identical(rownames(s$diagnostics),
                   c("(Intercept)[tau=0.25]", "x[tau=0.25]", "gb[tau=0.25]", "gc[tau=0.25]",
                     "(Intercept)[tau=0.75]", "x[tau=0.75]", "gb[tau=0.75]", "gc[tau=0.75]"))
  # the table of one level is the rows of its coefficients
  expect_equal(unname(s$coefficients[["0.75"]][, c("Rhat", "ESS_bulk", "ESS_tail")]),
               unname(s$diagnostics[5:8, ]))
})

test_that("the convergence warning names the worst coefficient and what to run", {
  st <- list(nsweep = 2000L, chains = 2L)
  tab <- cbind(Rhat = c(1.001, 1.04, 1.02), ESS_bulk = c(900, 80, 350), ESS_tail = 500)
  rownames(tab) <- c("(Intercept)[tau=0.5]", "income[tau=0.9]", "income[tau=0.5]")
  msg <- mirvo:::convergence_advice(tab, st)
  expect_identical(msg, paste0(
    "R-hat 1.040 for income[tau=0.9] (2 coefficients above 1.01) and bulk ESS 80 for ",
    "income[tau=0.9] (2 coefficients below 400): run more sweeps (nsweep = 10000) ",
    "or more chains (chains = 4)"))
  tab[, "Rhat"] <- 1.005
  tab[, "ESS_bulk"] <- c(500, 390, 800)
  expect_match(mirvo:::convergence_advice(tab, st),
               "^bulk ESS 390 for income\\[tau=0.9\\]: run more sweeps \\(nsweep = 4000\\)")
  tab[, "ESS_bulk"] <- 1000
  expect_null(mirvo:::convergence_advice(tab, st))
})

test_that("print and summary show the diagnostics and warn on a short run", {
  fit <- small_fit()
  expect_warning(out <- capture.output(print(summary(fit, tau = 0.5))),
                 "R-hat .* run more sweeps \\(nsweep = [0-9]+\\) or more chains")
  header <- grep("Median", out, value = TRUE)
  expect_match(header, "Median +5% +95% +Rhat +ESS_bulk +ESS_tail")
  expect_true(any(grepl("^Log posterior: Rhat [0-9.]+, bulk ESS [0-9]+, tail ESS [0-9]+", out)))
  expect_warning(out <- capture.output(print(fit)), "run more sweeps")
  expect_true(any(grepl("largest R-hat [0-9.]+, smallest bulk ESS [0-9]+", out)))
})

test_that("tables show each coefficient with its own digits", {
  fit <- small_fit()
  s <- summary(fit, tau = 0.5)
  s$coefficients[[1]][, 1:3] <- rbind(c(61.4, 37.93, 80.123), c(0.01234, 0.005, 0.02),
                                      c(-2, -3.5, 1), c(1234.5, 1000, 1500))
  out <- suppressWarnings(capture.output(print(s, digits = 4)))
  row <- function(nm) strsplit(out[startsWith(out, paste0(nm, " "))][1], " +")[[1]]
  expect_identical(row("(Intercept)")[2:4], c("61.40", "37.93", "80.12"))
  expect_identical(row("x")[2:4], c("0.01234", "0.00500", "0.02000"))
  expect_identical(row("gc")[2:4], c("1234", "1000", "1500"))
})
