# Fits on shards (mirvo_shards()) beside the fit of the whole data and
# quantreg's rq(method = "pfn"): seconds, the RMSE of the 19 quantile lines
# against the truth, the coverage of the true coefficient functions by the
# 90% bands, and the agreement of the shards' medians and bands with the
# whole fit's where it is run.
#
#   Rscript bench/shards.R [--lib DIR] [--n N1,N2,...] [--shards S1,S2,...]
#                          [--workers W] [--nsweep N1,N2,...] [--full N1,...]
#                          [--until sweeps|converged] [--max-sweeps M]
#
# --lib: the library mirvo is installed in (default build/lib); --n: the
# numbers of responses (default 1e5,1e6); --shards: the numbers of shards
# (default 2,4,8); --workers: the most multisession workers that run the
# shards (default 3; min(workers, shards) are started, each runs its
# shard's two chains one after the other on one core); --nsweep: the sweeps
# of every chain at each n (until = "sweeps", half of them burn-in; default
# 2000,1000); --full: the n at which the whole data are fitted too, two
# chains on two cores (default 1e5); --until: "sweeps" (default) runs
# --nsweep sweeps, "converged" runs until the diagnostics pass from a first
# run of --nsweep sweeps, up to --max-sweeps sweeps a chain (default 12000).
#
# Data as in bench/large.R, p = 3: x1 ~ U(0, 1), x2, x3 ~ N(0, 1),
# y = 1 + x1 + 0.5 (x2 + x3) + (1 + x1) N(0, 1).  The lines are evaluated
# at 1,000 rows of the same law (another seed).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("lib", "n", "shards", "workers", "nsweep", "full", "until", "max-sweeps"))
lib <- opt("lib", "build/lib")
ns <- as.numeric(strsplit(opt("n", "1e5,1e6"), ",")[[1]])
shard_counts <- as.integer(strsplit(opt("shards", "2,4,8"), ",")[[1]])
max_workers <- as.integer(opt("workers", 3))
nsweeps <- rep_len(as.integer(strsplit(opt("nsweep", "2000,1000"), ",")[[1]]), length(ns))
full_at <- as.numeric(strsplit(opt("full", "1e5"), ",")[[1]])
until <- opt("until", "sweeps")
max_sweeps <- as.integer(opt("max-sweeps", 12000))
.libPaths(c(normalizePath(lib), .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))
suppressPackageStartupMessages(library(mirvo))

taus <- seq(0.05, 0.95, by = 0.05)
p <- 3L
make_data <- function(n, seed) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p))))
  d$x1 <- runif(n)
  d$y <- 1 + d$x1 + 0.5 * rowSums(d[, -1, drop = FALSE]) + (1 + d$x1) * rnorm(n)
  d
}
form <- y ~ x1 + x2 + x3
# the true coefficient functions: (p + 1) x 19
truth <- rbind(1 + qnorm(taus), 1 + qnorm(taus), 0.5, 0.5)
ev <- make_data(1000, seed = 7)
Z <- cbind(1, as.matrix(ev[, paste0("x", 1:p)]))
true_lines <- Z %*% truth

# medians (p + 1) x 19 and 90% bands of coefficient draws (draws x coef x tau)
band_of <- function(b) {
  q <- apply(b, c(2L, 3L), quantile, probs = c(0.5, 0.05, 0.95), names = FALSE)
  list(median = q[1L, , ], lower = q[2L, , ], upper = q[3L, , ],
       sd = apply(b, c(2L, 3L), sd))
}
rmse <- function(coefs) sqrt(mean((Z %*% coefs - true_lines)^2))
covered <- function(bd) mean(truth >= bd$lower & truth <= bd$upper)
worst_diag <- function(fit) {
  fits <- if (inherits(fit, "mirvo_shards")) fit$fits else list(fit)
  dg <- do.call(rbind, lapply(fits, function(f)
    mirvo:::convergence_table(mirvo:::coef_array(f, taus))))
  c(rhat = max(dg[, "Rhat"]), ess = min(dg[, "ESS_bulk"]),
    sweeps = max(vapply(fits, function(f) f$settings$nsweep, 0)))
}
fmt_s <- function(s) sprintf("%.1f", s)

cat(sprintf("machine: %d cores, load average %s; R %s\n\n", parallel::detectCores(),
            readLines("/proc/loadavg", 1L), getRversion()))
rows <- list()
for (i in seq_along(ns)) {
  n <- ns[i]
  d <- make_data(n, seed = 42)
  nsweep <- nsweeps[i]
  args <- list(nsweep = nsweep, until = until, max_sweeps = max_sweeps, progress = FALSE)
  full <- NULL
  if (n %in% full_at) {
    t <- system.time(fit <- do.call(mirvo, c(list(form, data = d, seed = 1, cores = 2), args)))
    full <- band_of(mirvo:::coef_draws(fit, taus))
    dg <- worst_diag(fit)
    rows[[length(rows) + 1L]] <- data.frame(n = n, method = "whole data, 2 cores", sweeps = dg[["sweeps"]],
      seconds = t[["elapsed"]], rmse = rmse(full$median), coverage = covered(full),
      shift = NA, width = NA, rhat = dg[["rhat"]], ess = dg[["ess"]])
    rm(fit)
    cat(sprintf("n = %g: whole data %.1f s (load %s)\n", n, t[["elapsed"]],
                readLines("/proc/loadavg", 1L)))
  }
  for (S in shard_counts) {
    workers <- min(max_workers, S)
    future::plan(future::multisession, workers = workers)
    t <- system.time(fit <- do.call(mirvo_shards, c(list(form, data = d, shards = S, seed = 1,
                                                         future = TRUE), args)))
    future::plan(future::sequential)
    bd <- band_of(mirvo:::coef_draws(fit, taus))
    dg <- worst_diag(fit)
    shift <- if (!is.null(full)) max(abs(bd$median - full$median) / full$sd) else NA
    width <- if (!is.null(full)) mean((bd$upper - bd$lower) / (full$upper - full$lower)) else NA
    rows[[length(rows) + 1L]] <- data.frame(n = n, method = sprintf("%d shards, %d cores", S, workers),
      sweeps = dg[["sweeps"]], seconds = t[["elapsed"]], rmse = rmse(bd$median), coverage = covered(bd),
      shift = shift, width = width, rhat = dg[["rhat"]], ess = dg[["ess"]])
    rm(fit)
    cat(sprintf("n = %g: %d shards %.1f s (load %s)\n", n, S, t[["elapsed"]],
                readLines("/proc/loadavg", 1L)))
  }
  if (requireNamespace("quantreg", quietly = TRUE)) {
    t <- system.time(co <- sapply(taus, function(u)
      coef(quantreg::rq(form, tau = u, data = d, method = "pfn"))))
    rows[[length(rows) + 1L]] <- data.frame(n = n, method = "rq pfn, 19 calls", sweeps = NA,
      seconds = t[["elapsed"]], rmse = rmse(co), coverage = NA, shift = NA, width = NA,
      rhat = NA, ess = NA)
  }
}
res <- do.call(rbind, rows)
cat("\n| n | fit | sweeps a chain | seconds | RMSE of the 19 lines | coverage of the truth (90%) | largest shift of a median, in whole-fit sds | band width / whole fit's | worst R-hat | smallest bulk ESS |\n")
cat("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
na <- function(x, f) ifelse(is.na(x), "-", f(x))
for (r in seq_len(nrow(res))) with(res[r, ], cat(sprintf("| %g | %s | %s | %s | %.4f | %s | %s | %s | %s | %s |\n",
  n, method, na(sweeps, format), fmt_s(seconds), rmse, na(coverage, function(v) sprintf("%.2f", v)),
  na(shift, function(v) sprintf("%.2f", v)), na(width, function(v) sprintf("%.2f", v)),
  na(rhat, function(v) sprintf("%.3f", v)), na(ess, function(v) sprintf("%.0f", v)))))
