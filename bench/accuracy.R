# Accuracy of mirvo against quantreg::rq (and MCMCpack::MCMCquantreg where
# it runs in reasonable time) on the panel of bench/panel.R: RMSE of the 19
# fitted quantile lines (tau = 0.05 ... 0.95) against the truth, as a ratio
# to rq's, overall and in three bands of tau; coverage of the true
# coefficient functions by the 90% credible bands; crossing pairs of
# adjacent fitted lines at the observed covariates; seconds per fit; the
# worst split R-hat and bulk ESS over the coefficients at the 19 levels and
# that ESS per second of the fit.
#
# Usage (the package installed, R_LIBS pointing at it if need be):
#   Rscript bench/accuracy.R [--reps 3] [--jobs 4] [--n 200,1000,10000]
#     [--p 1,3] [--laws normal,logistic,t3,skewed,bounded,shape,shapet3]
#     [--args 'list(base = "normal")'] [--mcmcpack 1000] [--out FILE.md]
#     [--save FILE.rds] [--loo 1]
# --args gives mirvo() arguments beyond the defaults (cores among them:
# one by default); --mcmcpack the largest n at which MCMCquantreg runs (0:
# never); --out writes the markdown tables;
# --loo 1 adds elpd_loo of the fit (loo::loo on log_lik), to compare
# arguments (such as ranks) by loo beside the RMSE against the truth.
# The laws shape and shapet3 need p >= 2 (their cells with p = 1 are skipped).
# With --jobs above 1 the fits run in forked processes, where a fit runs on
# one thread; for large n run --jobs 1 with cores (and OMP_THREAD_LIMIT) set.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("reps", "jobs", "n", "p", "laws", "args", "mcmcpack", "out", "save", "loo"))
suppressPackageStartupMessages({
  library(mirvo)
  library(quantreg)
})
source(file.path(here, "panel.R"))

reps <- as.integer(opt("reps", "3"))
jobs <- as.integer(opt("jobs", "4"))
ns <- as.integer(strsplit(opt("n", "200,1000,10000"), ",")[[1]])
ps <- as.integer(strsplit(opt("p", "1,3"), ",")[[1]])
laws <- strsplit(opt("laws", paste(names(panel_laws), collapse = ",")), ",")[[1]]
extra <- eval(parse(text = opt("args", "list()")))
mcmc_max <- as.integer(opt("mcmcpack", "1000"))
out_file <- opt("out", "")
save_file <- opt("save", "")
with_loo <- opt("loo", "0") != "0"

one_set <- function(law, n, p, rep) {
  s <- panel_data(law, n, p, seed = 1e5 * match(law, names(panel_laws)) + 1e3 * p + n + rep)
  t0 <- proc.time()[["elapsed"]]
  # --args may set cores (the draws are the same bits for any count)
  fit <- do.call(mirvo, utils::modifyList(list(s$formula, data = s$data, seed = s$seed,
                                               cores = 1, progress = FALSE), extra))
  secs <- proc.time()[["elapsed"]] - t0
  b <- mirvo:::coef_draws(fit, panel_taus)
  med <- apply(b, c(2, 3), median)
  lo <- apply(b, c(2, 3), quantile, 0.05)
  hi <- apply(b, c(2, 3), quantile, 0.95)
  X <- cbind(1, as.matrix(s$data[, -ncol(s$data), drop = FALSE]))
  lines <- X %*% med
  rq <- rq_lines(s)
  res <- list(law = law, n = n, p = p, rep = rep, secs = secs,
              cover = mean(lo <= s$coef & s$coef <= hi),
              cross = crossings(lines), cross_rq = crossings(rq$lines))
  mx <- coef_mixing(fit)
  res$rhat <- mx$rhat
  res$ess <- mx$ess
  res$ess_s <- mx$ess / secs
  for (bd in names(panel_bands)) {
    res[[paste0("ratio_", bd)]] <- lines_rmse(lines, s$lines, panel_bands[[bd]]) /
      lines_rmse(rq$lines, s$lines, panel_bands[[bd]])
  }
  res$ratio <- lines_rmse(lines, s$lines) / lines_rmse(rq$lines, s$lines)
  if (with_loo) res$elpd_loo <- suppressWarnings(loo::loo(fit))$estimates["elpd_loo", "Estimate"]
  if (n <= mcmc_max) {
    mq <- mcmcquantreg_fit(s)
    ok <- colSums(is.na(mq$coef)) == 0
    res$ratio_mcmc <- lines_rmse(mq$lines, s$lines, which(ok)) /
      lines_rmse(rq$lines, s$lines, which(ok))
    res$cover_mcmc <- mean((mq$lower <= s$coef & s$coef <= mq$upper)[, ok])
    res$secs_mcmc <- mq$secs
    res$mcmc_failed <- mq$failed
  }
  res
}

grid <- expand.grid(rep = seq_len(reps), law = laws, p = ps, n = ns,
                    stringsAsFactors = FALSE)
grid <- grid[!(grid$p < 2L & vapply(grid$law, function(l) !is.null(panel_laws[[l]]$spread),
                                    logical(1))), ]
t0 <- Sys.time()
runs <- parallel::mclapply(seq_len(nrow(grid)), function(i)
  tryCatch(with(grid[i, ], one_set(law, n, p, rep)),
           error = function(e) list(law = grid$law[i], n = grid$n[i], p = grid$p[i],
                                    rep = grid$rep[i], error = conditionMessage(e))),
  mc.cores = jobs, mc.preschedule = FALSE)
errs <- Filter(function(r) !is.null(r$error), runs)
for (e in errs) cat(sprintf("failed: %s n=%d p=%d rep=%d: %s\n", e$law, e$n, e$p, e$rep, e$error))
runs <- Filter(function(r) is.null(r$error), runs)
cols <- c("ratio", "ratio_low", "ratio_mid", "ratio_high", "cover", "cross", "cross_rq",
          "secs", "rhat", "ess", "ess_s", "ratio_mcmc", "cover_mcmc", "secs_mcmc", "mcmc_failed",
          if (with_loo) "elpd_loo")
tab <- do.call(rbind, lapply(runs, function(r) {
  v <- vapply(cols, function(nm) if (is.null(r[[nm]])) NA_real_ else as.numeric(r[[nm]]), 0)
  data.frame(law = r$law, n = r$n, p = r$p, t(v))
}))
cell <- aggregate(tab[, cols], by = tab[c("law", "n", "p")], FUN = mean)
cell <- cell[order(cell$n, cell$p, match(cell$law, names(panel_laws))), ]
cell$cross <- cell$cross * reps
cell$cross_rq <- cell$cross_rq * reps

fmt <- function(d) {
  d2 <- d
  for (nm in names(d2)) if (is.numeric(d2[[nm]]) && !nm %in% c("n", "p"))
    d2[[nm]] <- ifelse(is.na(d2[[nm]]), "", formatC(d2[[nm]], digits = if (nm == "rhat") 3 else 2,
                                                        format = "f"))
  for (nm in c("cross", "cross_rq")) d2[[nm]] <- format(round(d[[nm]]))
  d2
}
md <- function(d) {
  d <- fmt(d)
  c(paste("|", paste(names(d), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(d)), collapse = " | "), "|"),
    apply(d, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
overall <- colMeans(tab[, cols], na.rm = TRUE)
lines_out <- c(
  sprintf("%d data set(s) per cell; mirvo arguments: %s; %s; %.1f minutes",
          reps, paste(deparse(extra), collapse = " "), format(Sys.Date()),
          as.numeric(Sys.time() - t0, units = "mins")),
  "", md(cell), "",
  sprintf("Over the panel: ratio %.2f (bands %.2f / %.2f / %.2f), coverage %.2f, worst cell ratio %.2f, worst band %.2f, crossings %d (rq %d)",
          overall[["ratio"]], overall[["ratio_low"]], overall[["ratio_mid"]],
          overall[["ratio_high"]], overall[["cover"]], max(cell$ratio),
          max(as.matrix(cell[, c("ratio_low", "ratio_mid", "ratio_high")])),
          as.integer(sum(tab$cross)), as.integer(sum(tab$cross_rq))))
cat(lines_out, sep = "\n")
if (nzchar(save_file)) saveRDS(tab, save_file)
if (nzchar(out_file)) writeLines(lines_out, out_file)
