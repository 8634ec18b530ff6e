# A million observations through mirvo(): two chains on two cores, and the
# time of one sweep, for the target
#   wall time of the two chains <= 1.2 * (2 * nsweep * one sweep) / 2 + 5 s.
#
#   Rscript bench/million.R [--lib DIR] [--n N] [--nsweep K] [--quick]
#
# --lib: the library mirvo is installed in (default build/lib); --n: the
# number of observations (default 1e6); --nsweep: sweeps of each chain
# (default 1000); --quick: 200 sweeps.
#
# Data: x1, x3 ~ N(0, 1), x2 ~ U(0, 1), all rows distinct (one response per
# observation), y = 1 + x1 - x2 + 0.5 x3 + (1 + x2) N(0, 1).
#
# One sweep: a chain in this process on one thread (as each forked chain
# runs), timed with nsweep = a and nsweep = b, (T(b) - T(a)) / (b - a), so
# that the preparation of the data, the start and the curves cancel.  The
# two chains: mirvo(chains = 2, cores = 2), wall time of the whole call.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("lib", "n", "nsweep"), flags = "quick")
lib <- opt("lib", "build/lib")
n <- as.numeric(opt("n", 1e6))
nsweep <- as.integer(opt("nsweep", if (flag("quick")) 200 else 1000))
suppressPackageStartupMessages(library(mirvo, lib.loc = lib))

set.seed(42)
d <- data.frame(x1 = rnorm(n), x2 = runif(n), x3 = rnorm(n))
d$y <- 1 + d$x1 - d$x2 + 0.5 * d$x3 + (1 + d$x2) * rnorm(n)

elapsed <- function(expr) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
fit_time <- function(k, ...) elapsed(mirvo(y ~ x1 + x2 + x3, data = d, nsweep = k, seed = 1,
                                           progress = FALSE, ...))

threads <- mirvo_threads()
invisible(mirvo_threads(1))
a <- 20L
b <- max(a + 40L, nsweep %/% 5L)
ta <- fit_time(a, chains = 1, cores = 1)
tb <- fit_time(b, chains = 1, cores = 1)
sweep <- (tb - ta) / (b - a)
invisible(mirvo_threads(threads))

wall <- fit_time(nsweep, chains = 2, cores = 2)
bound <- 1.2 * (2 * nsweep * sweep) / 2 + 5

cat(sprintf("machine: %d cores, load average %s\n", parallel::detectCores(),
            paste(tryCatch(readLines("/proc/loadavg", 1L), error = function(e) "?"))))
cat(sprintf("\n| n | sweeps per chain | one sweep (1 thread) | 2 chains on 2 cores, wall | target 1.2 x (2 x %d x sweep) / 2 + 5 s | met |\n",
            nsweep))
cat("|---:|---:|---:|---:|---:|---|\n")
cat(sprintf("| %.0f | %d | %.3f s | %.1f s | %.1f s | %s |\n", n, nsweep, sweep, wall, bound,
            if (wall <= bound) "yes" else "NO"))
cat(sprintf("\n(one sweep from one chain of %d and of %d sweeps: %.1f s and %.1f s)\n",
            b, a, tb, ta))
