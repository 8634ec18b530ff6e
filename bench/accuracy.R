# Accuracy of mirvo's default fit against quantreg::rq, level by level.
#
# Heteroscedastic linear model with known quantile lines:
#   x ~ U(0, 1), y = 1 + 2 x + (0.5 + x) e, e standard normal or t(3),
# so Q(tau | x) = 1 + 2 x + (0.5 + x) F^-1(tau).
# For tau = 0.05, 0.10, ..., 0.95 it reports the root mean square error of
# the fitted lines against the true lines over the observed x (mirvo: the
# posterior medians from predict(); rq: its lines), the coverage of mirvo's
# 90% credible intervals of Q(tau | x) over the observed x, and the number of
# crossing pairs of adjacent fitted lines at the observed x.
#
# Usage: Rscript bench/accuracy.R [replicates] [cores]
# (the package and quantreg must be installed; R_LIBS may point at them)
suppressPackageStartupMessages({
  library(mirvo)
  library(quantreg)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
cores <- if (length(args) >= 2L) as.integer(args[2L]) else 2L
taus <- seq(0.05, 0.95, by = 0.05)

one_run <- function(n, err, seed) {
  set.seed(seed)
  x <- runif(n)
  e <- if (err == "normal") rnorm(n) else rt(n, 3)
  y <- 1 + 2 * x + (0.5 + x) * e
  finv <- if (err == "normal") qnorm(taus) else qt(taus, 3)
  truth <- outer(1 + 2 * x, rep(1, length(taus))) + outer(0.5 + x, finv)
  d <- data.frame(x = x, y = y)
  t0 <- proc.time()[["elapsed"]]
  fit <- mirvo(y ~ x, data = d, seed = seed, cores = cores, progress = FALSE)
  secs <- proc.time()[["elapsed"]] - t0
  pr <- predict(fit, d, tau = taus, interval = "credible", level = 0.9)
  med <- pr[, "fit", ]
  cover <- colMeans(pr[, "lower", ] <= truth & truth <= pr[, "upper", ])
  rqf <- predict(rq(y ~ x, tau = taus, data = d), d)
  rmse <- function(f) sqrt(colMeans((f - truth)^2))
  cross <- function(f) sum(f[, -1L] < f[, -ncol(f)])
  list(rmse_mirvo = rmse(med), rmse_rq = rmse(rqf), cover = cover,
       cross_mirvo = cross(med), cross_rq = cross(rqf), secs = secs)
}

cat(sprintf("%d replicate(s) per setting, %d core(s)\n", reps, cores))
summary_rows <- list()
for (n in c(500L, 2000L)) for (err in c("normal", "t3")) {
  runs <- lapply(seq_len(reps), function(r) one_run(n, err, 1000L * n + r))
  avg <- function(nm) Reduce(`+`, lapply(runs, `[[`, nm)) / reps
  tab <- data.frame(tau = taus, rmse_mirvo = avg("rmse_mirvo"),
                    rmse_rq = avg("rmse_rq"), cover90 = avg("cover"))
  cat(sprintf("\n== n = %d, %s errors\n", n, err))
  print(format(tab, digits = 3), row.names = FALSE)
  row <- data.frame(n = n, errors = err,
                    rmse_mirvo = mean(tab$rmse_mirvo), rmse_rq = mean(tab$rmse_rq),
                    ratio = mean(tab$rmse_mirvo) / mean(tab$rmse_rq),
                    cover90 = mean(tab$cover90),
                    cross_mirvo = sum(sapply(runs, `[[`, "cross_mirvo")),
                    cross_rq = sum(sapply(runs, `[[`, "cross_rq")),
                    secs = mean(sapply(runs, `[[`, "secs")))
  summary_rows[[length(summary_rows) + 1L]] <- row
}
cat("\n== Summary (RMSE averaged over tau and replicates; crossings summed)\n")
print(format(do.call(rbind, summary_rows), digits = 3), row.names = FALSE)
