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
