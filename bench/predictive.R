# Posterior predictive draws: calibration on held-out data and speed.
#
# Calibration: data sets from known conditional distributions (n = 300 to
# fit, 2000 new covariate values to predict), a default fit, and at every
# new covariate value the probability integral transform (PIT) of a fresh
# response from the true distribution under posterior_predict()'s draws.
# A calibrated predictive distribution gives uniform PITs: its central
# intervals cover their level. The table gives the coverage of the central
# 50%, 80%, 90% and 98% predictive intervals, and the largest distance of
# the PITs' empirical distribution from the uniform (Kolmogorov-Smirnov D;
# about 0.03 is what 2000 uniform values reach by chance alone, more here
# since the PITs of one fit share its posterior).
#
# Speed: posterior_predict() and pp_check() on 20,000 responses.
#
# Usage: R_LIBS=build/lib Rscript bench/predictive.R [--quick]
#   (--quick: one data set per scenario and fewer sweeps)

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(flags = "quick")
suppressPackageStartupMessages(library(mirvo))
invisible(mirvo_threads(2))
quick <- flag("quick")
reps <- if (quick) 1L else 3L
nsweep <- if (quick) 4000L else 20000L

scenarios <- list(
  "normal, constant spread" = function(x) 1 + 2 * x + rnorm(length(x)),
  "normal, spread grows with x" = function(x) 1 + 2 * x + (0.5 + x) * rnorm(length(x)),
  "Student t3" = function(x) 1 + 2 * x + rt(length(x), 3),
  "skewed (log-normal), spread grows" = function(x) 1 + 2 * x + (0.5 + x) * exp(rnorm(length(x), 0, 0.6))
)
levels <- c(0.5, 0.8, 0.9, 0.98)

rows <- list()
for (nm in names(scenarios)) {
  res <- matrix(NA_real_, reps, length(levels) + 1L)
  for (r in seq_len(reps)) {
    set.seed(100 * r + match(nm, names(scenarios)))
    gen <- scenarios[[nm]]
    train <- data.frame(x = runif(300))
    train$y <- gen(train$x)
    test <- data.frame(x = runif(2000, 0.02, 0.98))
    test$y <- gen(test$x)
    fit <- mirvo(y ~ x, data = train, nsweep = nsweep, seed = r, progress = FALSE)
    yrep <- posterior_predict(fit, test, seed = r)
    pit <- colMeans(yrep <= rep(test$y, each = nrow(yrep)))
    cover <- vapply(levels, function(l) mean(abs(pit - 0.5) <= l / 2), numeric(1))
    ks <- suppressWarnings(stats::ks.test(pit, "punif")$statistic)
    res[r, ] <- c(cover, ks)
  }
  rows[[nm]] <- colMeans(res)
}
tab <- do.call(rbind, rows)
cat(sprintf("## Calibration of the predictive draws (%d data set(s) per row, nsweep = %d)\n\n",
            reps, nsweep))
cat("| data | ", paste(sprintf("%g%%", 100 * levels), collapse = " | "), " | KS D |\n", sep = "")
cat("|---|", paste(rep("---:", length(levels) + 1L), collapse = "|"), "|\n", sep = "")
for (nm in rownames(tab))
  cat("| ", nm, " | ", paste(sprintf("%.3f", tab[nm, ]), collapse = " | "), " |\n", sep = "")

# ---- speed ------------------------------------------------------------------
set.seed(1)
n <- 20000
d <- data.frame(x1 = runif(n), x2 = rnorm(n))
d$y <- 1 + d$x1 + d$x2 + (1 + d$x1) * rnorm(n)
fit <- mirvo(y ~ x1 + x2, data = d, nsweep = 400, thin = 1, chains = 2, seed = 1,
             progress = FALSE)
time_of <- function(expr) {
  gc(reset = TRUE)
  t <- system.time(expr)[["elapsed"]]
  peak <- sum(gc()[, 6L])  # the "max used" Mb
  c(t, peak)
}
speed <- rbind(
  "posterior_predict(fit, ndraws = 400)" = time_of(posterior_predict(fit, ndraws = 400, seed = 1)),
  "pp_check(fit)  (50 draws)" = time_of(pp_check(fit, seed = 1)),
  "pp_check(fit, type = \"quantiles\")  (400 draws)" = time_of(pp_check(fit, type = "quantiles", seed = 1))
)
cat(sprintf("\n## Speed on %d responses with two covariates\n\n", n))
cat("| call | seconds | peak memory of R (Mb) |\n|---|---:|---:|\n")
for (nm in rownames(speed))
  cat(sprintf("| `%s` | %.2f | %.0f |\n", nm, speed[nm, 1L], speed[nm, 2L]))
