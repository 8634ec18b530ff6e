# Where the cross-validated pinball loss of bench/realdata.R comes from: the
# held-out predictions that `bench/realdata.R --save FILE.rds` keeps, broken
# down by level, by band of levels, by fold and by row, and the fitted slope
# functions of the fit on all rows beside rq's.
#
# Usage: Rscript bench/realdata_levels.R --in FILE.rds [--data prestige,...]
#   [--what levels,bands,folds,rows,slopes] [--top 5]
#
# levels: loss ratio mirvo / rq-sorted at each of the 19 levels.
# bands: the ratio over the levels 0.05-0.15, 0.20-0.80 and 0.85-0.95, and
#   each band's share of mirvo's excess loss (mirvo minus rq, summed over
#   rows and levels; negative where mirvo is ahead).
# folds: the ratio in each fold.
# rows: the share of the excess loss from the --top rows with the largest
#   excess, and the ratio without those rows.
# slopes: each slope at tau = 0.05, 0.25, 0.5, 0.75, 0.95 in units of the
#   response per standard deviation of the covariate, mirvo (M) over rq (R),
#   and the range over the 19 levels (max - min) of both.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
if (sys.nframe() == 0L) bench_options(c("in", "data", "what", "top"))
source(file.path(here, "realdata.R"))  # pinball_rows()

# Per held-out row and level, the losses of both methods, rows in data order.
set_losses <- function(s, taus) {
  lm_ <- do.call(rbind, lapply(s$folds, function(f) pinball_rows(f$y, f$mirvo, taus)))
  lr_ <- do.call(rbind, lapply(s$folds, function(f) pinball_rows(f$y, f$rq, taus)))
  rows <- unlist(lapply(s$folds, `[[`, "rows"))
  fold <- rep(seq_along(s$folds), vapply(s$folds, function(f) length(f$rows), 1L))
  o <- order(rows)
  list(m = lm_[o, , drop = FALSE], r = lr_[o, , drop = FALSE], fold = fold[o], rows = rows[o])
}

md_table <- function(tab, digits = 3) {
  num <- vapply(tab, is.numeric, logical(1))
  tab[num] <- lapply(tab[num], function(v) formatC(v, digits = digits, format = "fg", flag = "#"))
  c(paste("|", paste(names(tab), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
    apply(tab, 1L, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

level_table <- function(L, taus) {
  ratio <- colMeans(L$m) / colMeans(L$r)
  setNames(as.list(ratio), sprintf("%.2f", taus))
}

band_index <- function(taus) list(low = which(taus <= 0.15 + 1e-9),
                                  mid = which(taus >= 0.2 - 1e-9 & taus <= 0.8 + 1e-9),
                                  high = which(taus >= 0.85 - 1e-9))

band_table <- function(L, taus) {
  b <- band_index(taus)
  excess <- sum(L$m) - sum(L$r)
  c(setNames(lapply(b, function(i) sum(L$m[, i]) / sum(L$r[, i])), paste0("ratio_", names(b))),
    setNames(lapply(b, function(i) (sum(L$m[, i]) - sum(L$r[, i])) / abs(excess)),
             paste0("share_", names(b))),
    list(excess_pct = 100 * excess / sum(L$r)))
}

fold_table <- function(L) {
  r <- tapply(rowSums(L$m), L$fold, sum) / tapply(rowSums(L$r), L$fold, sum)
  setNames(as.list(r), paste0("fold", names(r)))
}

row_table <- function(L, top) {
  ex <- rowSums(L$m) - rowSums(L$r)
  worst <- order(ex, decreasing = TRUE)[seq_len(min(top, length(ex)))]
  keep <- setdiff(seq_along(ex), worst)
  list(rows_ahead = mean(ex < 0), top_share = sum(ex[worst]) / sum(ex),
       ratio_without_top = sum(L$m[keep, ]) / sum(L$r[keep, ]),
       top_rows = paste(L$rows[worst], collapse = " "))
}

slope_table <- function(s, name, taus) {
  source(file.path(here, "realdata.R"), local = TRUE)
  d <- real_data(name)
  X <- model.matrix(s$formula, d$data)[, -1L, drop = FALSE]
  sdx <- apply(X, 2L, stats::sd)
  at <- match(c(0.05, 0.25, 0.5, 0.75, 0.95), round(taus, 2))
  cm <- s$all$coef[-1L, , drop = FALSE] * sdx
  cr <- s$all$coef_rq[-1L, , drop = FALSE] * sdx
  do.call(rbind, lapply(seq_len(nrow(cm)), function(j) {
    cells <- sprintf("%.3g / %.3g", cm[j, at], cr[j, at])
    data.frame(data = name, covariate = rownames(cm)[j],
               t(setNames(cells, sprintf("tau %.2f M / R", taus[at]))),
               range_M = diff(range(cm[j, ])), range_R = diff(range(cr[j, ])),
               check.names = FALSE)
  }))
}

if (sys.nframe() == 0L) {
  saved <- readRDS(opt("in", stop("--in FILE.rds is needed")))
  taus <- saved$taus
  sets <- strsplit(opt("data", paste(names(saved$sets), collapse = ",")), ",")[[1]]
  what <- strsplit(opt("what", "levels,bands,folds,rows,slopes"), ",")[[1]]
  top <- as.integer(opt("top", "5"))
  Ls <- lapply(setNames(sets, sets), function(nm) set_losses(saved$sets[[nm]], taus))
  by_set <- function(fun) do.call(rbind, lapply(sets, function(nm)
    data.frame(data = nm, fun(Ls[[nm]]), check.names = FALSE)))
  if ("levels" %in% what) writeLines(c("", md_table(by_set(function(L) level_table(L, taus)))))
  if ("bands" %in% what) writeLines(c("", md_table(by_set(function(L) band_table(L, taus)))))
  if ("folds" %in% what) writeLines(c("", md_table(by_set(fold_table))))
  if ("rows" %in% what) writeLines(c("", md_table(by_set(function(L) row_table(L, top)))))
  if ("slopes" %in% what && all(vapply(sets, function(nm) !is.null(saved$sets[[nm]]$all), TRUE)))
    writeLines(c("", md_table(do.call(rbind, lapply(sets, function(nm)
      slope_table(saved$sets[[nm]], nm, taus))))))
}
