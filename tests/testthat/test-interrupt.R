# Ctrl-C during a fit: the session survives and the next fit works, and no
# worker goes on computing the abandoned chains.  Each case runs in a child
# R process, which gets SIGINT as a terminal's Ctrl-C would send it.

interrupted_run <- function(plan, seconds = 3, n = 300) {
  skip_on_os("windows")
  dir <- tempfile("mirvo-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "run.R")
  out <- file.path(dir, "out.txt")
  writeLines(c(
    "suppressPackageStartupMessages(library(mirvo))",
    sprintf("cat(Sys.getpid(), '\\n', file = '%s')", file.path(dir, "pid")),
    plan,
    sprintf("set.seed(1); d <- data.frame(x = runif(%d)); d$y <- 1 + 2 * d$x + rnorm(%d)", n, n),
    "fut <- !is.null(getOption('mirvo.test.future'))",
    "invisible(mirvo(y ~ x, data = d, nsweep = 50, chains = 2, future = fut, seed = 3))",
    "cat('ready\\n')",
    "r <- tryCatch(mirvo(y ~ x, data = d, nsweep = 5e6, chains = 2, future = fut, seed = 1),",
    "              interrupt = function(e) 'interrupted')",
    "cat(if (is.character(r)) r else 'finished', '\\n')",
    "cat('left behind', length(list.files(tempdir(), '^mirvo-')), '\\n')",
    "t1 <- Sys.time()",
    "fit <- mirvo(y ~ x, data = d, nsweep = 400, chains = 2, future = fut, seed = 2)",
    "cat('next fit', as.numeric(Sys.time() - t1, units = 'secs'), '\\n')"), script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = out, stderr = out,
          wait = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  text <- function() if (file.exists(out)) readLines(out, warn = FALSE) else character()
  wait_for <- function(pattern, limit) {
    t0 <- Sys.time()
    while (!any(grepl(pattern, text())) &&
           as.numeric(Sys.time() - t0, units = "secs") < limit) Sys.sleep(0.2)
    any(grepl(pattern, text()))
  }
  ready <- wait_for("^ready", 120)
  pid <- as.integer(readLines(file.path(dir, "pid"), warn = FALSE))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)
  expect_true(ready, info = paste(text(), collapse = "\n"))
  Sys.sleep(seconds)
  # Ctrl-C, pressed again as a user would while the fit has not answered in
  # 15 s: under the multisession plan a first SIGINT has once gone
  # unanswered (inside the future packages' waiting, it seems)
  for (press in 1:4) {
    tools::pskill(pid, tools::SIGINT)
    if (wait_for("^interrupted", 15)) break
  }
  done <- wait_for("^next fit", 120)
  expect_true(done, info = paste(text(), collapse = "\n"))
  lines <- text()
  expect_true("interrupted " %in% lines, info = paste(lines, collapse = "\n"))
  # no file of the interrupted fit stays in the session's temporary directory
  expect_true("left behind 0 " %in% lines, info = paste(lines, collapse = "\n"))
  secs <- as.numeric(sub("^next fit ", "", grep("^next fit", lines, value = TRUE)))
  secs
}

test_that("Ctrl-C stops a fit in this process and the next fit works", {
  secs <- interrupted_run("")
  expect_lt(secs, 60)
})

test_that("Ctrl-C under a multisession plan leaves no worker computing", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  # The next fit needs both workers: it finishes quickly only if the
  # interrupted chains (five million sweeps each) stopped.
  secs <- interrupted_run(c("future::plan(future::multisession, workers = 2)",
                            "options(mirvo.test.future = TRUE)"))
  expect_lt(secs, 60)
})

test_that("Ctrl-C stops chains that share the cores in processes of their own", {
  skip_if(mirvo:::available_cores() < 4L, "needs four cores")
  # two chains with two threads each, in fresh processes
  secs <- interrupted_run("mirvo_threads(4)", n = 30000)
  expect_lt(secs, 120)
})
