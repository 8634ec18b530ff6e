# Where a fit mixes slowly: for each data set one fit of fixed length (by
# default 4,000 sweeps, half of them burn-in, 2 chains), and
#   - the coefficients (at the 19 levels) with the smallest bulk ESS;
#   - the bulk ESS of every stored parameter (bandwidths, direction, the
#     intercept, coefficients and scale, the tail weights, the whitened node
#     values, the log-likelihood);
#   - the acceptance rates after the burn-in and the block's adapted log
#     scale (0 is the 2.38 / sqrt(d) of a Gaussian target);
#   - the block's adapted standard deviations of the intercept,
#     coefficients and tail weights over those of the kept draws (below 1:
#     the burn-in learnt a narrower spread than the chain then shows);
#   - the means of the log-likelihood, the scale and the upper tail weight
#     over fifths of the kept draws of each chain (a trend: the chain still
#     travels after the burn-in).
#
# Usage: Rscript bench/mixing_diag.R [--data normal-10000-3,normal-100000-3]
#   [--args 'list(nsweep = 8000, burn = 6000)'] [--out FILE.md]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("data", "args", "out"))
suppressPackageStartupMessages({
  library(mirvo)
  library(posterior)
})
source(file.path(here, "panel.R"))
sets <- strsplit(opt("data", "normal-10000-3,normal-100000-3"), ",")[[1]]
extra <- eval(parse(text = opt("args", "list()")))
out_file <- opt("out", "")

# Bulk ESS of each row of a stored draw over the chains.
raw_ess <- function(fit, nm) {
  m <- lapply(fit$draws, function(d) { v <- d[[nm]]; if (is.matrix(v)) t(v) else matrix(v) })
  vapply(seq_len(ncol(m[[1]])), function(j) ess_bulk(sapply(m, function(x) x[, j])), 0)
}

lines <- character()
say <- function(...) {
  l <- sprintf(...)
  cat(l, "\n", sep = "")
  lines <<- c(lines, l)
}
for (nm in sets) {
  s <- panel_set(nm)
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(mirvo, utils::modifyList(
    list(s$formula, data = s$data, seed = s$seed, progress = FALSE, nsweep = 4000,
         until = "sweeps", chains = 2), extra))
  secs <- proc.time()[["elapsed"]] - t0
  tab <- mirvo:::convergence_table(mirvo:::coef_array(fit, panel_taus))
  say("#### %s: %d sweeps (burn-in %d), %.1f s, worst R-hat %.3f, least bulk ESS %.0f", nm,
      fit$settings$nsweep, fit$settings$burn, secs, max(tab[, "Rhat"], na.rm = TRUE),
      min(tab[, "ESS_bulk"], na.rm = TRUE))
  say("")
  o <- utils::head(order(tab[, "ESS_bulk"]), 5)
  say("least ESS: %s", paste(sprintf("%s %.0f", rownames(tab)[o], tab[o, "ESS_bulk"]),
                             collapse = ", "))
  say("")
  groups <- c(b2 = "b2", proj = "proj", theta = "theta", lam = "lam", xi = "xi",
              loglik = "loglik")
  for (g in names(groups)) {
    e <- raw_ess(fit, groups[[g]])
    rn <- rownames(fit$draws[[1]][[g]])
    say("    ESS %-6s %s", g, paste(sprintf("%s%.0f", if (length(rn)) paste0(rn, " ") else "",
                                          e), collapse = ", "))
  }
  acc <- fit$acceptance
  say("    acceptance: %s", paste(apply(acc, 1, function(r)
    paste(sprintf("%s %.2f", colnames(acc), r), collapse = " ")), collapse = " | "))
  say("    block log scale: %s", paste(sprintf("%.2f", vapply(fit$resume, function(r)
    r$block$log_scale, 0)), collapse = ", "))
  nn <- nrow(fit$draws[[1]]$xi)
  p <- nrow(fit$draws[[1]]$proj)
  idx <- c(nn + seq_len(1 + p), nn + p + 3 + 1:2)
  for (k in seq_along(fit$draws)) {
    d <- fit$draws[[k]]
    post <- stats::var(cbind(t(d$theta[seq_len(1 + p), , drop = FALSE]), t(d$lam)))
    ad <- fit$resume[[k]]$block$cov[idx, idx]
    say("    chain %d: adapted sd / kept sd (intercept, coefficients, tails): %s", k,
        paste(sprintf("%.2f", sqrt(diag(ad) / diag(post))), collapse = " "))
    fifth <- function(v, f = "%.4g") paste(sprintf(f, vapply(split(v, cut(seq_along(v), 5)),
                                                             mean, 0)), collapse = " ")
    say("    chain %d by fifths: loglik %s; sigma %s; upper tail %s", k, fifth(d$loglik, "%.1f"),
        fifth(d$theta["sigma", ]), fifth(d$lam[2, ]))
  }
  say("")
}
if (nzchar(out_file)) writeLines(lines, out_file)
