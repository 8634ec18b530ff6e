# Accuracy of mirvo on censored responses, beside quantreg::crq (Portnoy's
# and Peng and Huang's methods, for right censoring) and a naive mirvo fit
# that takes the censored values as observed (the midpoints of intervals),
# all on the same data in the same run.
#
# Data: the panel's heteroscedastic line with one covariate (bench/panel.R),
#   y = 1 + 2 x + (0.5 + x) e,  Q(tau | x) = 1 + 2 x + (0.5 + x) F^-1(tau).
# Censoring, independent of y given x:
#   right20, right50: right-censored at c = a + 2 x + 3 U, U ~ U(0, 1), with
#     a set so that 20% or 50% of the responses are censored;
#   interval: every response known only to lie in its cell of a grid of
#     width 1 (about one residual spread) with a random offset per response.
# Measured: RMSE of the 19 fitted quantile lines (tau = 0.05 ... 0.95) at
# the observed covariates against the truth, over the levels that the
# baseline estimates (crq's Portnoy method stops below the levels it
# cannot reach under heavy censoring: those are counted), as mirvo's ratio
# to each baseline; the coverage of the true coefficient functions by
# mirvo's 90% credible bands; seconds per fit.
#
# Usage (the package installed, R_LIBS pointing at it if need be):
#   Rscript bench/censored.R [--reps 5] [--jobs 4] [--n 200,1000]
#     [--laws normal,skewed] [--out bench/censored.md] [--save FILE.rds]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("reps", "jobs", "n", "laws", "out", "save"))
suppressPackageStartupMessages({
  library(mirvo)
  library(quantreg)
  library(survival)
})
source(file.path(here, "panel.R"))

reps <- as.integer(opt("reps", "5"))
jobs <- as.integer(opt("jobs", "4"))
ns <- as.integer(strsplit(opt("n", "200,1000"), ",")[[1]])
laws <- strsplit(opt("laws", "normal,skewed"), ",")[[1]]
out_file <- opt("out", "")
schemes <- c("right20", "right50", "interval")

# The shift a of the censoring times that censors a share `share` of the
# responses of a law, from a large sample.
censor_shift <- function(law, share) {
  set.seed(99)
  m <- 2e5
  x <- runif(m)
  y <- 1 + 2 * x + (0.5 + x) * panel_laws[[law]]$r(m)
  base <- 2 * x + 3 * runif(m)
  stats::uniroot(function(a) mean(y > a + base) - share, c(-20, 20))$root
}
shifts <- outer(laws, c(right20 = 0.2, right50 = 0.5),
                Vectorize(function(l, s) censor_shift(l, s)))
dimnames(shifts) <- list(laws, c("right20", "right50"))

censor_data <- function(s, scheme) {
  d <- s$data
  n <- nrow(d)
  if (scheme == "interval") {
    off <- runif(n)
    d$hi <- off + ceiling(d$y - off)
    d$lo <- d$hi - 1
    d$mid <- d$hi - 0.5
    return(d)
  }
  cen <- shifts[s$law, scheme] + 2 * d$x1 + 3 * runif(n)
  d$time <- pmin(d$y, cen)
  d$status <- as.integer(d$y <= cen)
  d
}

# RMSE of lines over the levels `which`.
rmse_at <- function(lines, truth, which) lines_rmse(lines, truth, which)

crq_lines <- function(formula, d, method, X) {
  f <- tryCatch(quantreg::crq(formula, data = d, method = method), error = function(e) NULL)
  if (is.null(f)) return(matrix(NA_real_, nrow(X), length(panel_taus)))
  b <- tryCatch(coef(f, panel_taus), error = function(e) NULL)
  if (is.null(b)) return(matrix(NA_real_, nrow(X), length(panel_taus)))
  X %*% b
}

one_set <- function(law, n, scheme, rep) {
  s <- panel_data(law, n, 1, seed = 1e5 * match(law, names(panel_laws)) + n + 10 * rep +
                    match(scheme, schemes))
  set.seed(s$seed + 7)
  d <- censor_data(s, scheme)
  X <- cbind(1, d$x1)
  fit_lines <- function(fit) X %*% apply(mirvo:::coef_draws(fit, panel_taus), c(2, 3), median)
  t0 <- proc.time()[["elapsed"]]
  if (scheme == "interval") {
    fit <- mirvo(Surv(lo, hi, type = "interval2") ~ x1, data = d, seed = s$seed, cores = 1,
                 progress = FALSE)
  } else {
    fit <- mirvo(Surv(time, status) ~ x1, data = d, seed = s$seed, cores = 1,
                 progress = FALSE)
  }
  secs <- proc.time()[["elapsed"]] - t0
  naive <- mirvo(stats::as.formula(if (scheme == "interval") "mid ~ x1" else "time ~ x1"),
                 data = d, seed = s$seed, cores = 1, progress = FALSE)
  b <- mirvo:::coef_draws(fit, panel_taus)
  lo <- apply(b, c(2, 3), quantile, 0.05)
  hi <- apply(b, c(2, 3), quantile, 0.95)
  lines <- X %*% apply(b, c(2, 3), median)
  all <- seq_along(panel_taus)
  res <- list(law = law, n = n, scheme = scheme, rep = rep, secs = secs,
              censored = mean(mirvo:::response_kinds(fit) != 0L),
              cover = mean(lo <= s$coef & s$coef <= hi),
              rmse = rmse_at(lines, s$lines, all),
              ratio_naive = rmse_at(lines, s$lines, all) / rmse_at(fit_lines(naive), s$lines, all))
  if (scheme == "interval") {
    rq_mid <- X %*% coef(quantreg::rq(mid ~ x1, tau = panel_taus, data = d))
    res$ratio_rq_mid <- rmse_at(lines, s$lines, all) / rmse_at(rq_mid, s$lines, all)
  } else {
    for (m in c("Portnoy", "PengHuang")) {
      cl <- crq_lines(Surv(time, status) ~ x1, d, m, X)
      ok <- which(colSums(is.na(cl)) == 0)
      res[[paste0("ratio_", m)]] <- if (length(ok))
        rmse_at(lines, s$lines, ok) / rmse_at(cl, s$lines, ok) else NA_real_
      res[[paste0("missing_", m)]] <- length(panel_taus) - length(ok)
    }
  }
  res
}

grid <- expand.grid(rep = seq_len(reps), scheme = schemes, law = laws, n = ns,
                    stringsAsFactors = FALSE)
t0 <- Sys.time()
runs <- parallel::mclapply(seq_len(nrow(grid)), function(i)
  tryCatch(with(grid[i, ], one_set(law, n, scheme, rep)),
           error = function(e) list(law = grid$law[i], n = grid$n[i], scheme = grid$scheme[i],
                                    rep = grid$rep[i], error = conditionMessage(e))),
  mc.cores = jobs, mc.preschedule = FALSE)
errs <- Filter(function(r) !is.null(r$error), runs)
for (e in errs)
  cat(sprintf("failed: %s n=%d %s rep=%d: %s\n", e$law, e$n, e$scheme, e$rep, e$error))
runs <- Filter(function(r) is.null(r$error), runs)
cols <- c("censored", "rmse", "ratio_Portnoy", "ratio_PengHuang", "ratio_naive",
          "ratio_rq_mid", "cover", "missing_Portnoy", "missing_PengHuang", "secs")
tab <- do.call(rbind, lapply(runs, function(r) {
  v <- vapply(cols, function(nm) if (is.null(r[[nm]])) NA_real_ else as.numeric(r[[nm]]), 0)
  data.frame(scheme = r$scheme, law = r$law, n = r$n, t(v))
}))
mean_na <- function(v) if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE)
cell <- aggregate(tab[, cols], by = tab[c("scheme", "law", "n")], FUN = mean_na)
cell <- cell[order(match(cell$scheme, schemes), cell$n, match(cell$law, laws)), ]
md <- function(d) {
  for (nm in names(d)) if (is.numeric(d[[nm]]) && nm != "n")
    d[[nm]] <- ifelse(is.na(d[[nm]]), "", formatC(d[[nm]], digits = 2, format = "f"))
  c(paste("|", paste(names(d), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(d)), collapse = " | "), "|"),
    apply(d, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
by_scheme <- aggregate(tab[, c("ratio_Portnoy", "ratio_PengHuang", "ratio_naive",
                               "ratio_rq_mid", "cover")],
                       by = tab["scheme"], FUN = mean_na)
lines_out <- c(
  "# Censored responses: accuracy beside crq and a naive fit",
  "",
  sprintf(paste0("%d data set(s) per cell, mirvo's defaults; ratios are mirvo's RMSE of the 19 ",
                 "quantile lines over the baseline's (below 1: mirvo closer to the truth), ",
                 "over the levels the baseline estimates; cover: share of the true ",
                 "coefficients (2 x 19) inside mirvo's 90%% bands; missing: levels crq ",
                 "did not estimate; %s; %.1f minutes"),
          reps, format(Sys.Date()), as.numeric(Sys.time() - t0, units = "mins")),
  "", sprintf("Command: `Rscript bench/censored.R %s`",
              paste(commandArgs(trailingOnly = TRUE), collapse = " ")),
  "", md(cell), "", "Mean over each scheme:", "", md(by_scheme))
cat(lines_out, sep = "\n")
if (nzchar(out_file)) writeLines(lines_out, out_file)
if (nzchar(opt("save", ""))) saveRDS(tab, opt("save", ""))
