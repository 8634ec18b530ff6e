# Settings of mirvo compared on the real sets of bench/realdata.R: the files
# that `bench/realdata.R --loo 1 --save FILE.rds` wrote for each setting,
# side by side. Tables: the cross-validated loss over rq-sorted's per set and
# setting; the setting each set's CV prefers beside the one loo prefers
# (largest elpd_loo of the fit on all rows) and the CV ratio of loo's pick;
# the mixing and time of each setting (worst R-hat over the sets and the
# fold fits' seconds summed).
#
# Usage: Rscript bench/realdata_compare.R --in default=a.rds,logistic=b.rds,...
#   [--pick default,logistic,...]
# --pick: the settings among which loo and CV choose (default: all given).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
if (sys.nframe() == 0L) bench_options(c("in", "pick"))
source(file.path(here, "realdata_levels.R"))

if (sys.nframe() == 0L) {
  pairs <- strsplit(strsplit(opt("in", stop("--in name=FILE.rds,... is needed")), ",")[[1]], "=")
  runs <- lapply(setNames(vapply(pairs, `[`, "", 2L), vapply(pairs, `[`, "", 1L)),
                 function(f) readRDS(f)$table)
  pick <- strsplit(opt("pick", paste(names(runs), collapse = ",")), ",")[[1]]
  sets <- runs[[1]]$data
  col <- function(name) sapply(runs, function(t) t[[name]][match(sets, t$data)])
  ratio <- matrix(col("ratio"), length(sets), dimnames = list(sets, names(runs)))
  tab <- data.frame(data = sets, ratio, check.names = FALSE)
  base <- ratio[, 1L]
  summ <- data.frame(data = c("sets at or below rq", "sets at or below the first setting",
                              "mean ratio", "worst ratio", "worst R-hat (all rows)",
                              "worst R-hat (folds)", "fold fits' secs, sum"),
                     rbind(colSums(ratio <= 1), colSums(ratio <= base + 1e-12),
                           colMeans(ratio), apply(ratio, 2L, max),
                           apply(matrix(col("rhat"), length(sets)), 2L, max),
                           apply(matrix(col("cv_rhat"), length(sets)), 2L, max),
                           colSums(matrix(col("cv_secs"), length(sets))) * 5),
                     check.names = FALSE)
  writeLines(c("", md_table(rbind(tab, summ), digits = 4)))
  if (all(vapply(runs, function(t) "elpd_loo" %in% names(t), TRUE))) {
    elpd <- matrix(col("elpd_loo"), length(sets), dimnames = list(sets, names(runs)))[, pick, drop = FALSE]
    r <- ratio[, pick, drop = FALSE]
    by_loo <- apply(elpd, 1L, which.max)
    by_cv <- apply(r, 1L, which.min)
    se <- matrix(col("elpd_se"), length(sets))[, match(pick, names(runs)), drop = FALSE]
    ch <- data.frame(data = sets, cv_pick = pick[by_cv], cv_ratio = r[cbind(seq_along(sets), by_cv)],
                     loo_pick = pick[by_loo], loo_ratio = r[cbind(seq_along(sets), by_loo)],
                     first_ratio = r[, 1L],
                     elpd_gain = elpd[cbind(seq_along(sets), by_loo)] - elpd[, 1L],
                     agree = by_loo == by_cv)
    writeLines(c("", md_table(ch, digits = 4)))
    writeLines(sprintf("\nloo picks CV's setting on %d of %d sets; mean ratio of loo's picks %.4f, of CV's %.4f, of %s %.4f",
                       sum(ch$agree), nrow(ch), mean(ch$loo_ratio), mean(ch$cv_ratio), pick[1L],
                       mean(ch$first_ratio)))
  }
}
