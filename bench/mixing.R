# Mixing of mirvo's default fit beside MCMCpack::MCMCquantreg, in one run:
# the worst rank-normalised split R-hat and the worst bulk ESS over every
# coefficient at the 19 levels tau = 0.05 ... 0.95, and the worst ESS per
# second of wall time.  MCMCquantreg fits one level at a time (burn-in 2000,
# 5000 kept draws per level); its rate is its worst level's ESS divided by
# the time of all 19 levels.
#
# Usage: Rscript bench/mixing.R [--data engel,normal-1000,t3-1000]
#   [--args 'list(nsweep = 20000)'] [--mcmcpack 1] [--out FILE.md]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("data", "args", "mcmcpack", "out"))
suppressPackageStartupMessages({
  library(mirvo)
  library(posterior)
})
source(file.path(here, "panel.R"))
sets <- strsplit(opt("data", "engel,normal-1000,t3-1000"), ",")[[1]]
extra <- eval(parse(text = opt("args", "list()")))
with_mcmc <- opt("mcmcpack", "1") == "1"
out_file <- opt("out", "")

data_set <- function(name) {
  if (name == "engel") {
    data(engel, package = "quantreg", envir = environment())
    return(list(data = engel, formula = foodexp ~ income, seed = 1))
  }
  parts <- strsplit(name, "-")[[1]]
  p <- if (length(parts) > 2L) as.integer(parts[3]) else 1L
  panel_data(parts[1], as.integer(parts[2]), p, seed = 7)
}

# Worst split R-hat and bulk ESS over the coefficients at every level, and
# the same for the raw parameters, from the kept draws of each chain.
mirvo_mixing <- function(fit) {
  b <- mirvo:::coef_draws(fit, panel_taus)
  chain <- attr(b, "chain")
  nch <- length(unique(chain))
  arr <- array(b, c(length(chain) / nch, nch, prod(dim(b)[-1L])))
  rh <- apply(arr, 3L, posterior::rhat)
  ess <- apply(arr, 3L, posterior::ess_bulk)
  list(rhat = max(rh), ess = min(ess))
}

rows <- list()
for (nm in sets) {
  s <- data_set(nm)
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(mirvo, c(list(s$formula, data = s$data, seed = s$seed, progress = FALSE),
                          extra))
  secs <- proc.time()[["elapsed"]] - t0
  mx <- mirvo_mixing(fit)
  row <- data.frame(data = nm, n = nrow(s$data), mirvo_secs = secs, mirvo_rhat = mx$rhat,
                    mirvo_ess = mx$ess, mirvo_ess_per_s = mx$ess / secs)
  if (with_mcmc) {
    t0 <- proc.time()[["elapsed"]]
    mq <- lapply(panel_taus, function(tau)
      MCMCpack::MCMCquantreg(s$formula, data = s$data, tau = tau, burnin = 2000,
                             mcmc = 5000, verbose = 0, seed = 1))
    msecs <- proc.time()[["elapsed"]] - t0
    # MCMCquantreg's sampler sometimes breaks down into NaN draws at a
    # level; such levels are counted and left out of its worst ESS
    ess_level <- sapply(mq, function(f) {
      m <- as.matrix(f)
      if (any(!is.finite(m))) NA_real_ else min(apply(m, 2, posterior::ess_bulk))
    })
    mess <- min(ess_level, na.rm = TRUE)
    row$mcmc_secs <- msecs
    row$mcmc_failed_levels <- sum(is.na(ess_level))
    row$mcmc_ess <- mess
    row$mcmc_ess_per_s <- mess / msecs
    row$ratio <- row$mirvo_ess_per_s / row$mcmc_ess_per_s
  }
  rows[[length(rows) + 1L]] <- row
  print(row, digits = 3, row.names = FALSE)
}
tab <- do.call(rbind, rows)
md <- c(sprintf("mirvo arguments: %s; %s", deparse(extra), format(Sys.Date())), "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        apply(format(tab, digits = 3), 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
cat(md, sep = "\n")
if (nzchar(out_file)) writeLines(md, out_file)
