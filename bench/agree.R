# Two samplers of one posterior agree: long fits with two sets of moves
# (by default the half-space flip and the pivot block against neither), on
# the same data, compared on every coefficient at the 19 levels tau = 0.05
# ... 0.95 and on the tail weights and bandwidths (quantities the mirror
# map leaves alone).  For each, z = (mean_a - mean_b) / sqrt(mcse_a^2 +
# mcse_b^2) with the Monte Carlo standard errors of posterior::mcse_mean;
# prints the largest |z| per data set and how many |z| exceed 2 and 3,
# beside what independent normal z would give.
#
# Usage: Rscript bench/agree.R [--data bounded-1000,normal-200-3]
#   [--nsweep 40000] [--nsweep-b N] [--a 'list(moves = list(flip = 0L, pivot = 0L))']
#   [--b 'list(moves = list(pivot = 2L))'] [--out FILE.md]
#
# Data: the sets of bench/panel.R and engel.  --nsweep-b gives the second
# fit its own number of sweeps (by default --nsweep), for moves that need
# far fewer sweeps, such as the nuts move.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("data", "nsweep", "nsweep-b", "a", "b", "out"))
suppressPackageStartupMessages({
  library(mirvo)
  library(posterior)
})
source(file.path(here, "panel.R"))
sets <- strsplit(opt("data", "bounded-1000,normal-200-3"), ",")[[1]]
nsweep <- as.integer(opt("nsweep", "40000"))
nsweep_b <- as.integer(opt("nsweep-b", as.character(nsweep)))
args_a <- eval(parse(text = opt("a", "list(moves = list(flip = 0L, pivot = 0L))")))
args_b <- eval(parse(text = opt("b", "list(moves = list(pivot = 2L))")))
out_file <- opt("out", "")


# Posterior means and their Monte Carlo errors of the coefficients at the
# levels, the tail weights and the bandwidths.
summaries <- function(fit) {
  b <- mirvo:::coef_draws(fit, panel_taus)
  chain <- attr(b, "chain")
  nch <- length(unique(chain))
  m <- matrix(b, length(chain))
  extra <- do.call(rbind, lapply(fit$draws, function(d) t(rbind(d$lam, d$b2))))
  m <- cbind(m, extra)
  arr <- array(m, c(nrow(m) / nch, nch, ncol(m)))
  list(mean = colMeans(m), mcse = apply(arr, 3L, posterior::mcse_mean))
}

# The sets of bench/panel.R, and Engel's food expenditure data
data_set <- function(name) {
  if (name == "engel")
    return(list(data = get_data("engel", "quantreg"), formula = foodexp ~ income))
  panel_set(name)
}

rows <- list()
for (nm in sets) {
  s <- data_set(nm)
  fit_with <- function(a, n) do.call(mirvo, c(list(s$formula, data = s$data, seed = 11,
                                                   progress = FALSE, nsweep = n), a))
  A <- summaries(fit_with(args_a, nsweep))
  B <- summaries(fit_with(args_b, nsweep_b))
  z <- (A$mean - B$mean) / sqrt(A$mcse^2 + B$mcse^2)
  k <- length(z)
  rows[[nm]] <- data.frame(data = nm, quantities = k, max_abs_z = max(abs(z)),
                           over_2 = sum(abs(z) > 2), expected_over_2 = round(k * 0.0455, 1),
                           over_3 = sum(abs(z) > 3), expected_over_3 = round(k * 0.0027, 2))
  print(rows[[nm]], row.names = FALSE, digits = 3)
}
tab <- do.call(rbind, rows)
md <- c(sprintf("a: %s; b: %s; nsweep %d (a), %d (b); %s",
                paste(deparse(args_a), collapse = ""), paste(deparse(args_b), collapse = ""),
                nsweep, nsweep_b, format(Sys.Date())), "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        apply(format(tab, digits = 3), 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
cat(md, sep = "\n")
if (nzchar(out_file)) writeLines(md, out_file)
