# Milliseconds per sweep of the default plan at n = 1,000 (a t(3) set of
# three covariates), one chain on one thread: (T(4000) - T(200)) / 3800, so
# that the preparation and the start cancel.
#
#   Rscript bench/sweep_small.R [--lib DIR]
#
# --lib: the library mirvo is installed in (default build/lib).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options("lib")
suppressPackageStartupMessages(library(mirvo, lib.loc = opt("lib", "build/lib")))
set.seed(7)
n <- 1000
d <- data.frame(x1 = runif(n), x2 = rnorm(n), x3 = rnorm(n))
d$y <- 1 + d$x1 + 0.5 * (d$x2 + d$x3) + (1 + d$x1) * rt(n, 3)
invisible(mirvo_threads(1))
run <- function(k) system.time(mirvo(y ~ x1 + x2 + x3, data = d, nsweep = k, chains = 1,
                                     cores = 1, seed = 1, progress = FALSE))[["elapsed"]]
a <- run(200)
b <- run(4000)
cat(sprintf("%.3f ms a sweep\n", 1e3 * (b - a) / 3800))
