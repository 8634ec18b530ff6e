# Mixing of mirvo's default fit beside MCMCpack::MCMCquantreg, in one run:
# the worst rank-normalised split R-hat and the worst bulk ESS over every
# coefficient at the 19 levels tau = 0.05 ... 0.95, and the worst ESS per
# second of wall time.  MCMCquantreg fits one level at a time (burn-in 2000,
# 5000 kept draws per level); its rate is its worst level's ESS divided by
# the time of all 19 levels.  `sweeps` is the sweeps per chain at the end
# and `converged` whether the diagnostics of until = "converged" pass.
#
# Usage: Rscript bench/mixing.R [--data engel,normal-1000,t3-1000]
#   [--args 'list(nsweep = 20000)'] [--variants 'list(old = list(moves = ...))']
#   [--mcmcpack 1] [--out FILE.md]
#
# --variants fits mirvo once per named list of extra arguments (each added
# to --args), all beside the same MCMCquantreg fits; the table gets a row
# per data set and variant.  Data: engel, the sets of bench/panel.R (e.g.
# t3-1000-3), and the real sets of `real_sets` below.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("data", "args", "variants", "mcmcpack", "out"))
suppressPackageStartupMessages({
  library(mirvo)
  library(posterior)
})
source(file.path(here, "panel.R"))
sets <- strsplit(opt("data", "engel,normal-1000,t3-1000"), ",")[[1]]
extra <- eval(parse(text = opt("args", "list()")))
variants <- eval(parse(text = opt("variants", "list(default = list())")))
with_mcmc <- opt("mcmcpack", "1") == "1"
out_file <- opt("out", "")

# Real data sets with 1 to 4 covariates from installed packages.
real_sets <- list(
  engel = function() list(data = get_data("engel", "quantreg"), formula = foodexp ~ income),
  airquality = function() list(data = stats::na.omit(datasets::airquality),
                               formula = Ozone ~ Temp + Wind),
  boston = function() list(data = get_data("Boston", "MASS"),
                           formula = medv ~ lstat + rm + ptratio),
  cps1985 = function() list(data = get_data("CPS1985", "AER"),
                            formula = log(wage) ~ education + experience),
  salaries = function() list(data = get_data("Salaries", "carData"),
                             formula = salary ~ yrs.since.phd + yrs.service),
  prestige = function() list(data = get_data("Prestige", "carData"),
                             formula = prestige ~ income + education + women),
  mtcars = function() list(data = datasets::mtcars, formula = mpg ~ wt + hp + qsec + disp))

data_set <- function(name) {
  if (!is.null(real_sets[[name]])) return(c(real_sets[[name]](), seed = 1))
  panel_set(name)
}

rows <- list()
for (nm in sets) {
  s <- data_set(nm)
  set_rows <- list()
  for (v in names(variants)) {
    t0 <- proc.time()[["elapsed"]]
    # --args and the variants may set the seed too
    fit <- do.call(mirvo, utils::modifyList(
      list(s$formula, data = s$data, seed = s$seed, progress = FALSE),
      utils::modifyList(extra, variants[[v]])))
    secs <- proc.time()[["elapsed"]] - t0
    mx <- coef_mixing(fit)
    # the diagnostics until = "converged" stops on
    tab <- mirvo:::convergence_table(mirvo:::coef_array(fit, panel_taus))
    converged <- is.null(mirvo:::convergence_advice(tab, fit$settings))
    pivots <- vapply(fit$resume, function(r) if (is.null(r$block$pivot)) 0L
                     else as.integer(r$block$pivot), 0L)
    # leapfrog steps per trajectory and divergences of the nuts move, if made
    nc <- Reduce(`+`, lapply(fit$resume, function(r)
      if (is.null(r$block$nuts_counts)) rep(0, 4) else r$block$nuts_counts))
    set_rows[[v]] <- data.frame(data = nm, variant = v, n = length(fit$y), mirvo_secs = secs,
                                sweeps = fit$settings$nsweep, converged = converged,
                                nuts_steps = if (nc[1] > 0) nc[2] / nc[1] else NA_real_,
                                nuts_divergent = if (nc[1] > 0) nc[3] else NA_real_,
                                mirvo_rhat = mx$rhat, mirvo_ess = mx$ess,
                                mirvo_ess_per_s = mx$ess / secs,
                                pivot = paste(c("-", "", "lo", "hi")[pivots + 1L],
                                              collapse = "/"))
  }
  row <- do.call(rbind, set_rows)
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
md <- c(sprintf("mirvo arguments: %s; variants: %s; %s", deparse(extra),
                paste(deparse(variants), collapse = ""), format(Sys.Date())), "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        apply(format(tab, digits = 3), 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
cat(md, sep = "\n")
if (nzchar(out_file)) writeLines(md, out_file)
