# How chains run: one compiled call per chain, silently, in parallel by
# default, and safely in any process (forked children never touch the
# parent's OpenMP threads).

small_data <- function(n = 50, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = runif(n))
  d$y <- 1 + 2 * d$x + (0.5 + d$x) * rnorm(n)
  d
}

test_that("a default fit makes one compiled call per chain and prints nothing", {
  d <- small_data()
  log <- tempfile()
  on.exit(unlink(log), add = TRUE)
  suppressMessages(trace(mirvo:::chain_entry, where = asNamespace("mirvo"), print = FALSE,
                         tracer = bquote(cat(Sys.getpid(), "\n", file = .(log), append = TRUE))))
  on.exit(suppressMessages(untrace(mirvo:::chain_entry, where = asNamespace("mirvo"))), add = TRUE)
  expect_silent(fit <- mirvo(y ~ x, data = d, nsweep = 300, chains = 3, seed = 4,
                             progress = FALSE))
  pids <- scan(log, quiet = TRUE)
  expect_length(pids, 3)
  # with more than one core the chains ran in processes of their own
  if (mirvo:::default_cores(3) > 1L) expect_false(any(pids == Sys.getpid()))
  seq_fit <- mirvo(y ~ x, data = d, nsweep = 300, chains = 3, cores = 1, seed = 4)
  expect_identical(seq_fit$draws, fit$draws)
})

test_that("the default number of cores is one per chain within the limits", {
  n <- max(1L, parallel::detectCores())
  expect_identical(mirvo:::default_cores(1L), 1L)
  expect_identical(mirvo:::default_cores(2L), min(2L, n))
  withr_env <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  on.exit(if (is.na(withr_env)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
          else Sys.setenv("_R_CHECK_LIMIT_CORES_" = withr_env), add = TRUE)
  expect_lte(mirvo:::default_cores(8L), 2L)
})

test_that("the thread count is refused beyond the cores available", {
  cores <- mirvo:::available_cores()
  expect_error(mirvo_threads(cores + 1), "at most")
  expect_error(mirvo_threads(1e6), "at most")
  expect_error(mirvo_threads(.Machine$integer.max), "at most")
  old <- mirvo_threads()
  expect_identical(mirvo_threads(1), 1L)
  expect_identical(mirvo_threads(old), old)
})

test_that("forks after a threaded fit finish with the bits of a sequential run", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if(mirvo:::available_cores() < 2L, "needs two cores")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressPackageStartupMessages(library(mirvo))",
    "set.seed(1); n <- 60000",
    "d <- data.frame(x = runif(n)); d$y <- 1 + 2 * d$x + (0.5 + d$x) * rnorm(n)",
    "run <- function(...) mirvo(y ~ x, data = d, nsweep = 6, burn = 2, chains = 2, seed = 1, ...)",
    "mirvo_threads(2)",
    "seq <- run(cores = 1)  # 60,000 responses: the likelihood ran on threads",
    "future::plan(future::multicore, workers = 2)",
    "fut <- run(future = TRUE)",
    "job <- parallel::mcparallel(run(cores = 1))",
    "mc <- parallel::mccollect(job)[[1]]",
    "forked <- run(cores = 2)",
    "cat(identical(seq$draws, fut$draws), identical(seq$draws, mc$draws),",
    "    identical(seq$draws, forked$draws), '\\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                                  stderr = TRUE, timeout = 300,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  status <- attr(out, "status")
  expect_true(is.null(status) || status == 0, info = paste(out, collapse = "\n"))
  expect_identical(utils::tail(out, 1), "TRUE TRUE TRUE ")
})
