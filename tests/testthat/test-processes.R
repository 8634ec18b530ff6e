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

# CPU seconds (in clock ticks) a process has used, or NA when it has ended
# (also when it is a zombie, waiting to be reaped).
cpu_ticks <- function(pid) {
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                   error = function(e) character())
  if (!length(stat)) return(NA_real_)
  fields <- strsplit(sub("^.*\\) ", "", stat[1L]), " ")[[1L]]
  if (fields[1L] %in% c("Z", "X")) return(NA_real_)
  as.numeric(fields[12L]) + as.numeric(fields[13L])
}

test_that("chains stop when the session that started them is killed", {
  skip_on_os("windows")
  skip_if_not(file.exists(sprintf("/proc/%d/stat", Sys.getpid())), "needs /proc")
  skip_if(mirvo:::available_cores() < 2L, "needs two cores")
  cases <- list(
    list(name = "forked chains", needs = character(), record = c(
      "suppressMessages(trace(mirvo:::chain_entry, where = asNamespace('mirvo'), print = FALSE,",
      "  tracer = bquote(cat(Sys.getpid(), '\\n', file = .(pids), append = TRUE))))",
      "fut <- FALSE")),
    list(name = "multisession workers", needs = c("future", "future.apply"), record = c(
      "future::plan(future::multisession, workers = 2)",
      "w <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))",
      "cat(w, sep = '\\n', file = pids)",
      "fut <- TRUE")))
  for (case in cases) {
    if (!all(vapply(case$needs, requireNamespace, logical(1), quietly = TRUE))) next
    dir <- tempfile("mirvo-term-")
    dir.create(dir)
    script <- file.path(dir, "run.R")
    pids <- file.path(dir, "pids")
    writeLines(c(
      "suppressPackageStartupMessages(library(mirvo))",
      sprintf("cat(Sys.getpid(), '\\n', file = '%s')", file.path(dir, "session")),
      sprintf("pids <- '%s'", pids), case$record,
      "set.seed(1); d <- data.frame(x = runif(300)); d$y <- 1 + 2 * d$x + rnorm(300)",
      "mirvo(y ~ x, data = d, nsweep = 5e6, chains = 2, future = fut, seed = 1)"), script)
    system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = FALSE,
            stderr = FALSE, wait = FALSE,
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    t0 <- Sys.time()
    while (as.numeric(Sys.time() - t0, units = "secs") < 60 &&
           length(suppressWarnings(tryCatch(readLines(pids), error = function(e) NULL))) < 2)
      Sys.sleep(0.2)
    chains <- as.integer(readLines(pids))
    session <- as.integer(readLines(file.path(dir, "session")))
    Sys.sleep(1)
    expect_true(all(!is.na(vapply(chains, cpu_ticks, 1))), info = case$name)
    tools::pskill(session, tools::SIGTERM)
    # within a few seconds every chain has ended, or at least uses no CPU
    idle <- FALSE
    for (i in 1:20) {
      Sys.sleep(0.5)
      a <- vapply(chains, cpu_ticks, 1)
      Sys.sleep(0.5)
      b <- vapply(chains, cpu_ticks, 1)
      if (all(is.na(b) | a == b)) {
        idle <- TRUE
        break
      }
    }
    expect_true(idle, info = case$name)
    for (p in c(session, chains)) tools::pskill(p, tools::SIGKILL)
    unlink(dir, recursive = TRUE)
  }
})

test_that("the cores are shared out among the chains as threads where threads pay", {
  layout <- function(...) unlist(mirvo:::chain_layout(...)[c("mode", "workers", "threads")])
  cases <- list(
    # chains, cores, responses, threads -> mode, processes, threads each
    list(c(2, 2, 1e6, 15), c("processes", "2", "7")),
    list(c(4, 4, 1e6, 15), c("processes", "4", "3")),
    list(c(2, 2, 1e6, 3), c("forked", "2", "1")),
    list(c(2, 2, 1e4, 15), c("forked", "2", "1")),
    list(c(2, 1, 1e6, 15), c("sequential", "1", "15")),
    list(c(1, 8, 1e6, 15), c("sequential", "1", "15")),
    list(c(3, 8, 1e6, 15), c("processes", "3", "5")))
  if (.Platform$OS.type == "windows") cases <- cases[5:6]
  for (case in cases) {
    a <- as.list(case[[1]])
    expect_identical(unname(layout(a[[1]], a[[2]], a[[3]], a[[4]])), case[[2]],
                     info = paste(case[[1]], collapse = " "))
  }
})

test_that("chains sharing the cores as threads give the bits of one thread", {
  skip_on_os("windows")
  skip_if(mirvo:::available_cores() < 4L, "needs four cores")
  set.seed(1)
  n <- 30000
  d <- data.frame(x = runif(n), z = rnorm(n))
  d$y <- 1 + 2 * d$x + d$z + (0.5 + d$x) * rnorm(n)
  old <- mirvo_threads()
  on.exit(mirvo_threads(old), add = TRUE)
  # the large-data plan (30,000 responses: the nuts move, with a burn-in
  # long enough for its metric from the curvature and for the fit of the
  # direction) and the grid plan
  cases <- list(list(plan = list(), nsweep = 32, burn = 30),
                list(plan = list(likelihood = "grid"), nsweep = 6, burn = 2))
  for (case in cases) {
    plan <- case$plan
    run <- function(threads, cores) {
      mirvo_threads(threads)
      do.call(mirvo, c(list(y ~ x + z, data = d, nsweep = case$nsweep, burn = case$burn,
                            chains = 2, cores = cores, seed = 5), plan))
    }
    layouts <- list(sequential = c(1, 1), `sequential, threads` = c(4, 1),
                    forked = c(2, 2), `processes, threads` = c(4, 2))
    fits <- lapply(layouts, function(l) run(l[1], l[2]))
    expect_identical(isTRUE(fits[[1]]$settings$large_data), length(plan) == 0L)
    for (nm in names(fits)[-1])
      expect_identical(fits[[nm]]$draws, fits[[1]]$draws, info = paste(nm, deparse(plan)))
  }
})
