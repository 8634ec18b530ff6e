# Cost of the R layer of mirvo() before the first sweep: the time from the
# call to the first sampler call, and the preparation alone (mirvo_data() and
# mirvo_start(), where the installed version has them), with the peak memory
# of each, at n observations of 3 covariates. Each measurement runs in its
# own R process; the peak is VmHWM of /proc/self/status, reset just before
# the call, minus the resident size then (the data already made).
#
#   Rscript bench/r_layer.R [--lib DIR] [--before DIR] [--n N] [--reps K] [--hostile]
#
# --lib: the library with the mirvo to measure (default build/lib);
# --before: a second library (e.g. an install of an earlier commit) measured
# the same way, for comparison; --n: observations (default 1e6, also 1e5);
# --reps: repetitions of each timing (median, default 3); --hostile: then
# run the long property test of hostile input (MIRVO_LONG_TESTS=true).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("lib", "before", "n", "reps"), flags = "hostile")
lib <- normalizePath(opt("lib", "build/lib"))
before <- opt("before", NA)
sizes <- if (is.na(opt("n", NA))) c(1e5, 1e6) else as.numeric(opt("n", NA))
reps <- as.integer(opt("reps", "3"))
rscript <- file.path(R.home("bin"), "Rscript")

child <- '
lib <- Sys.getenv("BENCH_LIB"); n <- as.numeric(Sys.getenv("BENCH_N"))
mode <- Sys.getenv("BENCH_MODE")
suppressMessages(library(mirvo, lib.loc = lib))
mirvo_threads(1L)
status <- function() {
  s <- readLines("/proc/self/status")
  v <- function(k) as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[startsWith(s, k)])) / 1024
  c(rss = v("VmRSS:"), hwm = v("VmHWM:"))
}
set.seed(1)
d <- data.frame(x1 = rnorm(n), x2 = runif(n), x3 = rnorm(n))
d$y <- 1 + d$x1 - d$x2 + 0.5 * d$x3 + (1 + d$x2) * rnorm(n)
data_mb <- as.numeric(object.size(d)) / 2^20
ns <- asNamespace("mirvo")
invisible(gc())
cat("5", file = "/proc/self/clear_refs")
at <- status()
t0 <- proc.time()[["elapsed"]]
if (mode == "prep") {
  cl <- quote(mirvo(y ~ x1 + x2 + x3, data = d))
  dat <- ns$mirvo_data(cl, environment())
  t1 <- proc.time()[["elapsed"]]
  nodes <- ns$mirvo_nodes(NULL)
  hyper <- ns$mirvo_prior(list(), 3L)
  hpar <- c(hyper$nu_omega, hyper$omega_scale, hyper$b2p_shape, hyper$b2p_scale,
            hyper$b2a_shape, hyper$b2a_scale, hyper$mu0, hyper$beta, hyper$sigma)
  init <- ns$mirvo_start(list(), dat$g, nodes, hyper, hpar, 401L)
  t2 <- proc.time()[["elapsed"]]
  end <- status()
  cat(sprintf("RESULT %.4f %.4f %.4f %.1f %.1f\\n", t2 - t0, t1 - t0, t2 - t1,
              end[["hwm"]] - at[["rss"]], data_mb))
} else {
  first <- NULL
  trace("run_sampler", where = ns, print = FALSE, tracer = quote({
    first <<- c(proc.time()[["elapsed"]], status()[["hwm"]])
    stop(structure(class = c("first_sweep", "error", "condition"),
                   list(message = "first sweep", call = NULL)))
  }))
  tryCatch(mirvo(y ~ x1 + x2 + x3, data = d, nsweep = 10, chains = 1, seed = 1),
           first_sweep = function(e) NULL)
  if (is.null(first)) stop("the sampler was never called through run_sampler()")
  cat(sprintf("RESULT %.4f NA NA %.1f %.1f\\n", first[1L] - t0, first[2L] - at[["rss"]],
              data_mb))
}
'
script <- tempfile(fileext = ".R")
writeLines(child, script)

run_child <- function(lib, n, mode) {
  out <- suppressWarnings(system2(rscript, c("--vanilla", script), stdout = TRUE,
                                  stderr = TRUE,
                                  env = c(paste0("BENCH_LIB=", lib), paste0("BENCH_N=", n),
                                          paste0("BENCH_MODE=", mode))))
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) return(NULL)
  v <- suppressWarnings(as.numeric(strsplit(sub("^RESULT ", "", line), " ")[[1L]]))
  stats::setNames(v, c("total", "data", "start", "peak", "data_mb"))
}

measure <- function(lib, label) {
  rows <- list()
  for (n in sizes) for (mode in c("first", "prep")) {
    res <- lapply(seq_len(reps), function(k) run_child(lib, n, mode))
    res <- do.call(rbind, res[!vapply(res, is.null, NA)])
    if (is.null(res)) next
    med <- apply(res, 2L, stats::median)
    rows[[length(rows) + 1L]] <- data.frame(
      version = label, n = format(n, big.mark = ",", scientific = FALSE),
      measured = if (mode == "first") "call to first sampler call" else
        "mirvo_data() + mirvo_start()",
      seconds = sprintf("%.2f", med[["total"]]),
      data_s = if (is.na(med[["data"]])) "-" else sprintf("%.2f", med[["data"]]),
      start_s = if (is.na(med[["start"]])) "-" else sprintf("%.2f", med[["start"]]),
      peak_MB = sprintf("%.0f", med[["peak"]]),
      data_MB = sprintf("%.0f", med[["data_mb"]]),
      peak_per_obs = sprintf("%.0f B", med[["peak"]] * 2^20 / n),
      peak_over_data = sprintf("%.2fx", med[["peak"]] / med[["data_mb"]]))
  }
  do.call(rbind, rows)
}

tab <- measure(lib, "this tree")
if (!is.na(before)) tab <- rbind(measure(normalizePath(before), "before"), tab)
cat(sprintf("machine: %d cores, load average %s\n\n", parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = " ")))
cat("| version | n | measured | seconds | of which data | of which start | extra peak RSS | data frame | per observation | peak / data |\n")
cat("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(tab)))
  cat(sprintf("| %s | %s | %s | %s | %s | %s | %s MB | %s MB | %s | %s |\n",
              tab$version[i], tab$n[i], tab$measured[i], tab$seconds[i], tab$data_s[i],
              tab$start_s[i], tab$peak_MB[i], tab$data_MB[i], tab$peak_per_obs[i],
              tab$peak_over_data[i]))

if (flag("hostile")) {
  cat("\nLong property test of hostile input (MIRVO_LONG_TESTS=true):\n")
  Sys.setenv(MIRVO_LONG_TESTS = "true", NOT_CRAN = "true")
  .libPaths(c(lib, .libPaths()))
  testthat::test_file("tests/testthat/test-hostile.R", package = "mirvo",
                      load_package = "installed", reporter = "summary")
}
