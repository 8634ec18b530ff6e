# Simulation-based calibration of the extended sampler at length: a few
# hundred replicates per base, each drawing every parameter from its prior,
# simulating responses from the model at a fixed design, adapting the
# proposals on a pilot chain from a data-only start and running the
# calibrated chain from the drawn values.  Prints the chi-square p-value of
# the uniformity of the ranks of every parameter (pass: all >= 0.001).
#
# Usage: Rscript bench/sbc.R [--reps 300] [--bases logistic,normal,cauchy,lambda]
#   [--jobs 4] [--out FILE.md]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("reps", "bases", "jobs", "out"))
suppressPackageStartupMessages({
  library(mirvo)
})
source(file.path(here, "..", "tests", "testthat", "helper-sbc.R"))
reps <- as.integer(opt("reps", "300"))
bases <- strsplit(opt("bases", "logistic,normal,cauchy,lambda"), ",")[[1]]
jobs <- as.integer(opt("jobs", "4"))
out_file <- opt("out", "")
# The extended sampler's sweep with every move it may make: the single-site
# moves of the node values, bandwidths and intercept, coefficients or
# scales, the block moves and the moves of the direction on the sphere.
plan <- list(plan = list(node = 1L, bandwidth = 1L, projection = 0L, base = 1L, block = 3L,
                         direction = 1L))

rows <- list()
for (b in bases) for (nvar in c(1L, 2L)) {
  t0 <- Sys.time()
  s <- sbc_setup(b, nvar = nvar)
  parts <- parallel::mclapply(seq_len(jobs), function(j) {
    idx <- seq(j, reps, by = jobs)
    t(vapply(idx, function(r) sbc_replicate(s, seed = 1000 + r, thin = 30L, control = plan,
                                            pilot = 1000L),
             numeric(length(sbc_values(c(0, rep(0, nvar), 1, 0.5), c(1, 1), rep(0, 6),
                                       rep(1, nvar), c(0, 0))))))
  }, mc.cores = jobs)
  ranks <- do.call(rbind, parts)
  p <- sbc_pvalues(ranks, 19)
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  rows[[length(rows) + 1L]] <- c(sprintf("%s, %d covariate(s): min p %.3g (%s), %d replicates, %.0f s",
                                         b, nvar, min(p), names(p)[which.min(p)], nrow(ranks), secs),
                                 paste0("  ", paste(sprintf("%s %.3f", names(p), p), collapse = ", ")))
  cat(rows[[length(rows)]], sep = "\n")
}
if (nzchar(out_file)) writeLines(unlist(rows), out_file)
