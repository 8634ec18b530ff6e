# Chains as futures on a cluster: future.batchtools (its local backend
# here), the data file read once per worker, the worker's package and
# thread count, and the limits of what travels with a future.

cluster_data <- function(n = 300, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = runif(n))
  d$y <- 1 + 2 * d$x + (0.5 + d$x) * rnorm(n)
  d
}

test_that("two chains through future.batchtools have the bits of a sequential run", {
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("future.apply")
  d <- cluster_data()
  fit_seq <- mirvo(y ~ x, data = d, nsweep = 300, chains = 2, cores = 1, seed = 5,
                   progress = FALSE)
  # The workers see every library but mirvo's: they load it from the
  # session's library all the same.
  lib <- dirname(getNamespaceInfo("mirvo", "path"))
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(setdiff(.libPaths(), lib), collapse = .Platform$path.sep))
  on.exit(if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs),
          add = TRUE)
  dir.create(wd <- tempfile("mirvo-cluster-wd-"))
  old_wd <- setwd(wd)
  on.exit(setwd(old_wd), add = TRUE)
  old_plan <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old_plan), add = TRUE)
  fit_bt <- mirvo(y ~ x, data = d, nsweep = 300, chains = 2, future = TRUE, seed = 5,
                  progress = FALSE)
  expect_identical(fit_seq$draws, fit_bt$draws)
  expect_identical(fit_seq$tune, fit_bt$tune)
  # the data file went beside the registries and is gone
  expect_length(list.files(file.path(".future", "mirvo")), 0L)
})

test_that("the data travel once through a file, or with each future within its limit", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- cluster_data(5000)
  run <- function() mirvo(y ~ x, data = d, nsweep = 60, chains = 2, future = TRUE, seed = 2,
                          progress = FALSE)
  ref <- mirvo(y ~ x, data = d, nsweep = 60, chains = 2, cores = 1, seed = 2)
  dir <- tempfile("mirvo-data-dir-")
  old_opt <- options(future.globals.maxSize = 60 * 1024, mirvo.data_dir = dir)
  on.exit(options(old_opt), add = TRUE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  # through the file, each future carries the settings alone (far below
  # the limit that the data would exceed)
  count <- new.env()
  count$writes <- 0
  suppressMessages(trace(mirvo:::write_chain_data, where = asNamespace("mirvo"), print = FALSE,
                         tracer = bquote(assign("writes", .(count)$writes + 1, envir = .(count)))))
  on.exit(suppressMessages(untrace(mirvo:::write_chain_data, where = asNamespace("mirvo"))),
          add = TRUE)
  expect_identical(run()$draws, ref$draws)
  expect_identical(count$writes, 1)
  expect_length(list.files(dir), 0L)
  # without a file the data exceed the limit: refused, with what to set
  options(mirvo.data_dir = FALSE)
  expect_error(run(), "future.globals.maxSize = [0-9]+.*mirvo.data_dir")
  options(future.globals.maxSize = 50 * 1024^2)
  expect_identical(run()$draws, ref$draws)
  options(mirvo.data_dir = c("a", "b"))
  expect_error(run(), "'mirvo.data_dir' must be a directory name or FALSE")
})

test_that("a worker reads the data file once and keeps what it read", {
  file <- mirvo:::write_chain_data(list(x = matrix(1:4, 2), y = c(1, 2), nrep = 1:2),
                                   tempdir())
  on.exit({
    unlink(file)
    mirvo:::forget_chain_data()
  }, add = TRUE)
  first <- mirvo:::read_chain_data(file)
  unlink(file)
  expect_identical(mirvo:::read_chain_data(file), first)
  mirvo:::forget_chain_data()
  expect_error(mirvo:::read_chain_data(file), "mirvo.data_dir")
})

test_that("a worker of its own takes the job's cores, and refuses another version", {
  skip_if_not_installed("parallelly")
  # restored in this order: the variable (which bounds the cores), then
  # the thread count
  old_env <- Sys.getenv("SLURM_CPUS_PER_TASK", unset = NA)
  on.exit(if (is.na(old_env)) Sys.unsetenv("SLURM_CPUS_PER_TASK")
          else Sys.setenv(SLURM_CPUS_PER_TASK = old_env), add = TRUE)
  old <- mirvo_threads()
  on.exit(mirvo_threads(old), add = TRUE)
  Sys.setenv(SLURM_CPUS_PER_TASK = "1")
  mirvo_threads(min(2L, mirvo:::available_cores()))
  expect_identical(mirvo:::set_job_threads(list(job_threads = FALSE)),
                   min(2L, mirvo:::available_cores()))
  expect_identical(mirvo:::set_job_threads(list(job_threads = TRUE)), 1L)
  expect_error(mirvo:::worker_chain(1L, list(version = "0.0.0.1")),
               "mirvo .* the calling session 0.0.0.1")
  # which plans run their futures in processes of their own
  own <- function(f) mirvo:::own_process(f)
  expect_false(own(future::sequential))
  expect_false(own(future::multicore))
  expect_true(own(future::multisession))
  skip_if_not_installed("future.batchtools")
  expect_true(own(future.batchtools::batchtools_local))
  expect_true(own(future.batchtools::batchtools_slurm))
  expect_false(own(future.batchtools::batchtools_multicore))
})

test_that("the Slurm template asks for the job's cores and the session's libraries", {
  skip_if_not_installed("brew")
  tmpl <- system.file("templates", "slurm.tmpl", package = "mirvo")
  expect_true(nzchar(tmpl))
  env <- new.env()
  env$job.name <- "chain1"
  env$log.file <- "logs/chain1.log"
  env$uri <- "/shared/reg/jobs/x.rds"
  env$array.jobs <- FALSE
  env$resources <- list(ncpus = 4, walltime = 7200, memory = 2048, partition = "long",
                        libs = c("/shared/R/lib", "/usr/lib/R/site-library"))
  out <- utils::capture.output(brew::brew(tmpl, envir = env))
  expect_true("#SBATCH --cpus-per-task=4" %in% out)
  expect_true("#SBATCH --time=120" %in% out)
  expect_true("#SBATCH --partition=long" %in% out)
  expect_true("export R_LIBS='/shared/R/lib:/usr/lib/R/site-library'" %in% out)
  expect_true("Rscript -e 'batchtools::doJobCollection(\"/shared/reg/jobs/x.rds\")'" %in% out)
  env$resources <- list()
  out <- utils::capture.output(brew::brew(tmpl, envir = env))
  expect_true("#SBATCH --cpus-per-task=1" %in% out)
  expect_false(any(grepl("^(export R_LIBS|#SBATCH --partition)", out)))
})
