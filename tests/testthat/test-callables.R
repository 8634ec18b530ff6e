# Another package's compiled code (a C++ library), built against the installed header, calls
# the utility library through the registered callables.

build_client <- function() {
  inc <- system.file("include", package = "mirvo")
  skip_if_not(file.exists(file.path(inc, "mirvo.h")), "mirvo.h is not installed")
  r <- file.path(R.home("bin"), "R")
  cc <- suppressWarnings(system2(r, c("CMD", "config", "CXX"), stdout = TRUE, stderr = TRUE))
  skip_if(length(cc) == 0 || !nzchar(Sys.which(strsplit(cc[1], " ")[[1]][1])), "no C++ compiler")
  dir <- tempfile("callables")
  dir.create(dir)
  file.copy(test_path("callables", "client.cpp"), dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  log <- suppressWarnings(system2(r, c("CMD", "SHLIB", "client.cpp"),
    env = paste0("PKG_CPPFLAGS=-I", shQuote(inc)), stdout = TRUE, stderr = TRUE))
  so <- file.path(dir, paste0("client", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("client did not compile:\n", paste(log, collapse = "\n"))
  dyn.load(so)
}

test_that("chfact, Usolve, rdisc and setmem are reachable from another library", {
  skip_on_cran()
  dll <- build_client()
  on.exit(dyn.unload(dll[["path"]]))
  call <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)

  a <- matrix(c(4, 2, 2, 5), 2)
  u <- call("client_chfact", a)
  expect_identical(u[upper.tri(u, diag = TRUE)], c(2, 1, 2))
  expect_identical(u[2, 1], 2) # the lower triangle is left alone
  expect_identical(call("client_solve", a, c(6, 7)), c(1, 1))

  expect_identical(call("client_setmem"), c(6, 14))

  set.seed(3)
  k <- call("client_rdisc", c(1, 1, 2), 0L)
  after <- runif(1)
  set.seed(3)
  u <- runif(2)
  expect_identical(k, sum(u[1] * 4 >= c(1, 2, 4)))
  expect_identical(after, u[2]) # exactly one uniform drawn
  expect_identical(call("client_rdisc", c(0, 1, 0), 0L), 1L)
})

test_that("a negative pivot is an R error the caller can catch", {
  skip_on_cran()
  dll <- build_client()
  on.exit(dyn.unload(dll[["path"]]))
  call <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)

  bad <- matrix(c(1, 2, 2, 1), 2)
  expect_error(call("client_chfact", bad), "A[i][i] is negative, quitting", fixed = TRUE)
  expect_identical(call("client_chfact_try", bad), 2L)
  expect_identical(call("client_solve", diag(2), c(3, 4)), c(3, 4)) # still usable
})

test_that("hostile arguments give the documented results through the callables", {
  skip_on_cran()
  dll <- build_client()
  on.exit(dyn.unload(dll[["path"]]))
  call <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)

  # A NaN or singular matrix is a failure, not a NaN factor.
  fails <- list(
    list(a = matrix(NaN, 2, 2), try = 1L, error = "A[i][i] is NaN, quitting"),
    list(a = matrix(1, 2, 2), try = 2L, error = "A[i][i] is zero, quitting"),
    list(a = matrix(c(0, 1, 1, 1), 2), try = 1L, error = "A[i][i] is zero, quitting"),
    list(a = matrix(c(Inf, 1, 1, 1), 2), try = 1L, error = "A[i][i] is infinite, quitting")
  )
  for (f in fails) {
    expect_identical(call("client_chfact_try", f$a), f$try)
    expect_error(call("client_chfact", f$a), f$error, fixed = TRUE)
  }

  # max, min and the index of the min: a NaN after the first element is
  # skipped, a NaN first is the result (index 0); no values: the extrema of
  # the empty set, and no index.
  extrema <- list(
    list(x = numeric(0), out = c(-Inf, Inf, -1)),
    list(x = c(2, -1, 5), out = c(5, -1, 1)),
    list(x = c(4, 2, 2, 5), out = c(5, 2, 1)),
    list(x = c(1, NaN, 0), out = c(1, 0, 2)),
    list(x = c(3, NaN, NaN), out = c(3, 3, 0)),
    list(x = c(NaN, 1, 2), out = c(NaN, NaN, 0)),
    list(x = c(NaN, NaN), out = c(NaN, NaN, 0))
  )
  for (e in extrema) expect_identical(call("client_extrema", e$x), e$out, info = deparse(e$x))

  # Simpson's rule reads 2n + 1 samples for n pairs of panels: t^2 on [0, 1].
  simp <- list(
    list(f = 0, h = 1, n = 0L, out = 0),
    list(f = c(0, 0.25, 1), h = 0.5, n = 1L, out = 1 / 3),
    list(f = (0:4 / 4)^2, h = 0.25, n = 2L, out = 1 / 3),
    list(f = (0:4 / 4)^4, h = 0.25, n = 2L, out = 0.2 + 1 / 1920)
  )
  for (s in simp) expect_equal(call("client_simp", s$f, s$h, s$n), s$out, tolerance = 1e-15)
  expect_error(call("client_simp", 0, 1, -1L), "int_simp: 'n' must be at least 0, not -1",
               fixed = TRUE)

  expect_identical(call("client_logadd", -Inf, -Inf), -Inf)
  expect_identical(call("client_logadd", 0, 0), log(2))

  f <- c(0, 0.25, 1)
  expect_error(call("client_trape", f, 0L, 0.5), "'grid_len' must be at least 1, not 0",
               fixed = TRUE)
  expect_identical(call("client_trape", f, 3L, 0.5), 0.375)
  expect_error(call("client_romberg", f, 1L, c(1L, 3L)), "'twopow[1]' must be 2, not 3",
               fixed = TRUE)
  expect_error(call("client_romberg", f, 31L, as.integer(2^(0:30))), "'order' must be between 0 and 30",
               fixed = TRUE)
  # (a call that succeeds forgets the table again)
  expect_equal(call("client_romberg", f, 1L, c(1L, 2L)), 1 / 3, tolerance = 1e-15)

  # Degenerate weights: the last index when the scan finds no stopping
  # point, 0 when the total is NaN.
  degenerate <- list(
    list(p = c(-1, -1), islog = 0L, k = 1L),
    list(p = c(1, Inf), islog = 0L, k = 1L),
    list(p = c(NaN, 1), islog = 0L, k = 0L),
    list(p = c(0, Inf), islog = 1L, k = 0L),
    list(p = c(-Inf, -Inf), islog = 1L, k = 0L)
  )
  for (d in degenerate)
    expect_identical(call("client_rdisc", d$p, d$islog), d$k, info = deparse(d$p))

  # No weights: index 0 and no draw.
  set.seed(4)
  expect_identical(call("client_rdisc", numeric(0), 1L), 0L)
  after <- runif(1)
  set.seed(4)
  expect_identical(after, runif(1))
})
