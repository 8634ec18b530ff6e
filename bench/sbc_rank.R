# Simulation-based calibration of the corner model (mirvo(rank = K)) at
# length: for K = 1, 2, 3 (K + 1 corner curves) and each base, at K
# covariates (the full rank) or, with --p, at p covariates projected on
# their leading K principal directions (rank K < p),
# a few hundred replicates, each drawing every parameter from its prior,
# simulating responses at a fixed design, adapting the proposals on a pilot
# chain from a data-only start and running the calibrated chain from the
# drawn values (tests/testthat/helper-sbc-corners.R).  Prints the
# chi-square p-value of the uniformity of the ranks of every parameter
# (pass: all >= 0.001).
#
# With --censor 1 the responses are coarsened as sbc_corner_setup()
# describes: a third interval-censored, a third right- or left-censored.
#
# Usage: Rscript bench/sbc_rank.R [--reps 300] [--ranks 1,2,3] [--p P]
#   [--bases logistic,lambda] [--thin 20] [--first 1000] [--censor 0] [--jobs 3]
#   [--b2p-scale 1] [--out FILE.md]
# --b2p-scale: the prior scale of the p bandwidth (1, mirvo()'s default;
# bench/rank.md calibrates 3, the prior of less smooth corner curves).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("reps", "ranks", "p", "bases", "thin", "first", "censor", "jobs", "b2p-scale", "out"))
suppressPackageStartupMessages(library(mirvo))
source(file.path(here, "..", "tests", "testthat", "helper-sbc.R"))
source(file.path(here, "..", "tests", "testthat", "helper-sbc-corners.R"))
reps <- as.integer(opt("reps", "300"))
ranks_k <- as.integer(strsplit(opt("ranks", "1,2,3"), ",")[[1]])
nvar_opt <- opt("p", "")
bases <- strsplit(opt("bases", "logistic,lambda"), ",")[[1]]
thin <- as.integer(opt("thin", "20"))
first <- as.integer(opt("first", "1000"))
censor <- opt("censor", "0") == "1"
jobs <- as.integer(opt("jobs", "3"))
out_file <- opt("out", "")
b2p_scale <- as.numeric(opt("b2p-scale", "1"))

rows <- list()
for (b in bases) for (K in ranks_k) {
  t0 <- Sys.time()
  nvar <- if (nzchar(nvar_opt)) as.integer(nvar_opt) else K
  s <- sbc_corner_setup(nvar, base = b, censor = censor, rank = K, b2p_scale = b2p_scale)
  parts <- parallel::mclapply(seq_len(jobs), function(j) {
    idx <- seq(j, reps, by = jobs)
    do.call(rbind, lapply(idx, function(r) sbc_corner_replicate(s, seed = first + r, thin = thin)))
  }, mc.cores = jobs)
  ranks <- do.call(rbind, parts)
  if (!mirvo:::has_tail_weights(s$base)) ranks <- ranks[, !colnames(ranks) %in% c("lam0", "lam1")]
  p <- sbc_pvalues(ranks, 19)
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  rows[[length(rows) + 1L]] <- c(
    sprintf("%s, K = %d (%d corners)%s%s%s: min p %.3g (%s), %d replicates, thin %d, %.0f s", b, K,
            K + 1L, if (nvar != K) sprintf(" of p = %d", nvar) else "",
            if (censor) ", censored" else "",
            if (b2p_scale != 1) sprintf(", b2p scale %g", b2p_scale) else "", min(p), names(p)[which.min(p)],
            nrow(ranks), thin, secs),
    paste0("  ", paste(sprintf("%s %.3f", names(p), p), collapse = ", ")))
  cat(rows[[length(rows)]], sep = "\n")
}
if (nzchar(out_file)) writeLines(unlist(rows), out_file)
