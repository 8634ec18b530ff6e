# Simulation-based calibration of the extended sampler at length: a few
# hundred replicates per base, each drawing every parameter from its prior,
# simulating responses from the model at a fixed design, adapting the
# proposals on a pilot chain from a data-only start and running the
# calibrated chain from the drawn values.  Prints the chi-square p-value of
# the uniformity of the ranks of every parameter (pass: all >= 0.001).
#
# Usage: Rscript bench/sbc.R [--reps 300] [--bases logistic,normal,cauchy,laplace,lambda]
#   [--plans moves,flip,pivot-lower,pivot-upper,tail,nuts,nuts-flip,nuts-pivot,nuts-large,
#            nuts-large-fit]
#   [--censoring none|right,left,interval]
#   [--first 1000] [--jobs 4] [--lambda-sd 0.4] [--likelihood grid|smooth] [--n 30]
#   [--nvar 1,2]
#   [--out FILE.md]
#
# --likelihood smooth simulates from and samples the smooth likelihood
# (mirvo(likelihood = "smooth")); --n sets the responses per data set;
# --nvar the numbers of covariates (default 1 and 2).
#
# --lambda-sd sets the prior standard deviation of the lambda base's tail
# weights: 1.5 spreads them over their whole range (-3, 0.7), the heavy
# tails included.
#
# With --censoring, each replicate's responses are censored (right at
# censoring points drawn on their own, left the same way, or every other
# response known only within a cell of a grid), and only data sets with
# 30-60% of the responses censored are kept (helper-sbc.R).
#
# Plans: `moves`, every move of the sweep; `flip`, the same with the chain
# kept on the half-space of a reference direction (two covariates only);
# `pivot-lower` and `pivot-upper`, with the flip and the block on the
# quantile plane at 0.05 or 0.95 (the lambda base only); `nuts` and
# `nuts-flip`, the smooth likelihood with the block coordinates moved by the
# nuts move; `nuts-pivot`, the nuts move on the quantile plane at 0.05 in
# place of the intercept and coefficients; `nuts-large`, the moves of the
# large-data default (the nuts move, 6 direction and 3 bandwidth moves a
# sweep, the pilot's burn-in from the curvature); `nuts-large-fit`, those
# with every second direction move drawn from the pilot's fit of the
# direction and the direction moves carrying the two scales along.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("reps", "bases", "plans", "censoring", "first", "jobs", "lambda-sd",
                "likelihood", "n", "nvar", "out"))
suppressPackageStartupMessages({
  library(mirvo)
})
source(file.path(here, "..", "tests", "testthat", "helper-sbc.R"))
reps <- as.integer(opt("reps", "300"))
bases <- strsplit(opt("bases", "logistic,normal,cauchy,laplace,lambda"), ",")[[1]]
plans <- strsplit(opt("plans", "moves,flip,pivot-lower,pivot-upper,tail"), ",")[[1]]
jobs <- as.integer(opt("jobs", "4"))
first <- as.integer(opt("first", "1000"))  # replicate r takes the seed first + r
out_file <- opt("out", "")
censoring <- strsplit(opt("censoring", "none"), ",")[[1]]
lambda_sd <- as.numeric(opt("lambda-sd", "0.4"))
likelihood <- match.arg(opt("likelihood", "grid"), c("grid", "smooth"))
nresp <- as.integer(opt("n", "30"))
nvars <- as.integer(strsplit(opt("nvar", "1,2"), ",")[[1]])
# The extended sampler's sweep with every move it may make: the single-site
# moves of the node values, bandwidths and intercept, coefficients or
# scales, the block moves and the moves of the direction on the sphere.
moves <- list(node = 1L, bandwidth = 1L, projection = 0L, base = 1L, block = 3L,
              direction = 1L)
plan_of <- function(name, nvar) {
  extra <- switch(name, moves = list(), flip = list(flip = 1L),
                  "pivot-lower" = list(flip = 1L, pivot = 2L),
                  "pivot-upper" = list(flip = 1L, pivot = 3L),
                  # single-site moves alone, the tail weights moved by the tail move
                  tail = list(node = 3L, base = 3L, block = 0L, tail = 2L),
                  # the block coordinates by the nuts move (the smooth
                  # likelihood), the bandwidths and direction by theirs
                  nuts = list(node = 0L, base = 0L, block = 0L, nuts = 1L),
                  "nuts-flip" = list(node = 0L, base = 0L, block = 0L, nuts = 1L, flip = 1L),
                  # the nuts move on the quantile plane at 0.05 in place of mu0 and beta
                  "nuts-pivot" = list(node = 0L, base = 0L, block = 0L, nuts = 1L, pivot = 2L),
                  # the large-data default's moves, its burn-in from the curvature in the pilot
                  "nuts-large" = list(node = 0L, base = 0L, block = 0L, nuts = 1L, direction = 6L,
                                      bandwidth = 3L, warmup = 2L),
                  # those, every second direction move drawn from the pilot's
                  # fit of the direction, the direction moves carrying the scales
                  "nuts-large-fit" = list(node = 0L, base = 0L, block = 0L, nuts = 1L,
                                          direction = 6L, bandwidth = 3L, warmup = 2L,
                                          direction_fit = 1L, spread = 1L))
  list(plan = utils::modifyList(moves, extra), reference = rep(1, nvar) / sqrt(nvar))
}

rows <- list()
for (cens in censoring) for (b in bases) for (nvar in nvars) for (pl in plans) {
  if (pl %in% c("flip", "nuts-flip") && nvar == 1L) next
  if ((startsWith(pl, "pivot") || pl == "tail") && b != "lambda") next
  t0 <- Sys.time()
  censor <- if (cens != "none") sbc_censor(cens)
  s <- sbc_setup(b, n = nresp, nvar = nvar)
  if (b == "lambda") s$base$lam_sd <- lambda_sd
  # the nuts plans need the smooth likelihood
  s$base$smooth <- likelihood == "smooth" || startsWith(pl, "nuts")
  plan <- plan_of(pl, nvar)
  parts <- parallel::mclapply(seq_len(jobs), function(j) {
    idx <- seq(j, reps, by = jobs)
    t(vapply(idx, function(r) sbc_replicate(s, seed = first + r, thin = 30L, control = plan,
                                            pilot = 1000L, censor = censor),
             numeric(length(sbc_values(c(0, rep(0, nvar), 1, 0.5), c(1, 1), rep(0, 6),
                                       rep(1, nvar), c(0, 0))))))
  }, mc.cores = jobs)
  ranks <- do.call(rbind, parts)
  p <- sbc_pvalues(ranks, 19)
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  rows[[length(rows) + 1L]] <- c(sprintf("%s%s%s%s, %d covariate(s), %s: min p %.3g (%s), %d replicates, %.0f s",
                                         if (likelihood == "smooth") "smooth likelihood, n = " else "",
                                         if (likelihood == "smooth") paste0(nresp, ", ") else "",
                                         if (cens == "none") "" else paste0(cens, " censored, "),
                                         if (b == "lambda") sprintf("lambda (tail weights sd %g)", lambda_sd) else b,
                                         nvar, pl, min(p), names(p)[which.min(p)], nrow(ranks), secs),
                                 paste0("  ", paste(sprintf("%s %.3f", names(p), p), collapse = ", ")))
  cat(rows[[length(rows)]], sep = "\n")
}
if (nzchar(out_file)) writeLines(unlist(rows), out_file)
