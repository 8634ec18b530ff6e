# First runs of the large-data plan with its burn-in and its number of
# direction moves given, at several seeds: the least bulk ESS of the
# coefficients at the 19 levels, the worst R-hat, the bulk ESS of the
# direction and of the bandwidths, the direction's acceptance and the
# nuts move's leapfrog steps a burn-in and a kept sweep.
#
#   Rscript bench/large_plan.R [--lib DIR] [--n N] [--seeds S1,S2,...]
#                              [--burn B1,B2,...] [--direction D1,D2,...]
#                              [--moves 'list(...)'] [--p P]
#
# --lib: the library mirvo is installed in (default build/lib); --n: the
# number of responses (default 1e5); --seeds: the fits' seeds (default
# 1,2); --burn: the burn-in sweeps of the first run of 1,000 (default
# 300); --direction: direction moves a sweep (default 6); --moves: entries
# of the plan that replace the large-data plan's (e.g. 'list(direction_fit
# = 0, spread = 0)', the plan before they were its switches).  Every fit
# is the large-data plan's moves (mirvo:::large_data_moves: nuts = 1,
# block = 0, bandwidth = 3, warmup = 2, direction_fit = 1, spread = 1)
# with direction = D, likelihood = "smooth", nsweep = 1000, until =
# "sweeps", 2 chains on the threads mirvo_threads() gives.  Data as
# bench/large.R's, p covariates (--p, default 3).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("lib", "n", "seeds", "burn", "direction", "moves", "p"))
lib <- opt("lib", "build/lib")
n <- as.numeric(opt("n", "1e5"))
ints <- function(name, default) as.integer(strsplit(opt(name, default), ",")[[1]])
seeds <- ints("seeds", "1,2")
burns <- ints("burn", "300")
dirs <- ints("direction", "6")
extra <- eval(parse(text = opt("moves", "list()")))
suppressPackageStartupMessages({
  library(mirvo, lib.loc = lib)
  library(posterior)
})

set.seed(42)
p <- as.integer(opt("p", "3"))
d <- as.data.frame(matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p))))
d$x1 <- runif(n)
d$y <- 1 + d$x1 + 0.5 * rowSums(d[, -1, drop = FALSE]) + (1 + d$x1) * rnorm(n)

# Bulk ESS of each row of a stored draw over the chains.
raw_ess <- function(fit, nm) {
  m <- lapply(fit$draws, function(dr) { v <- dr[[nm]]; if (is.matrix(v)) t(v) else matrix(v) })
  vapply(seq_len(ncol(m[[1]])), function(j) ess_bulk(sapply(m, function(x) x[, j])), 0)
}
per_sweep <- function(fit, what) {
  k <- vapply(fit$resume, function(r) r$block[[what]][1:2], numeric(2))
  sum(k[2, ]) / sum(k[1, ])
}

cat(sprintf("machine: %d cores, load average %s; threads %d\n\n", parallel::detectCores(),
            readLines("/proc/loadavg", 1L), mirvo_threads()))
rate <- function(fit, move)
  if (move %in% colnames(fit$acceptance)) sprintf("%.2f", mean(fit$acceptance[, move])) else "-"
cat("plan: ", deparse(utils::modifyList(mirvo:::large_data_moves, extra)), "\n\n", sep = "")
cat("| n | burn-in | direction moves | seed | seconds | worst R-hat | least bulk ESS | ESS a second | ",
    "direction ESS | width ESS | bandwidth ESS | direction acceptance (step / fit) | ",
    "leapfrog steps a burn-in / kept sweep |\n",
    "|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---|---|---|\n", sep = "")
for (burn in burns) for (nd in dirs) for (seed in seeds) {
  moves <- utils::modifyList(mirvo:::large_data_moves, c(list(direction = nd), extra))
  secs <- system.time(fit <- mirvo(stats::reformulate(paste0("x", 1:p), "y"), data = d, seed = seed,
                                   likelihood = "smooth", moves = moves, nsweep = 1000,
                                   burn = burn, until = "sweeps",
                                   progress = FALSE))[["elapsed"]]
  tab <- mirvo:::convergence_table(mirvo:::coef_array(fit, seq(0.05, 0.95, by = 0.05)))
  width <- ess_bulk(sapply(fit$draws, function(dr) dr$px[2, ]))
  cat(sprintf("| %.0e | %d | %d | %d | %.1f | %.4f | %.0f | %.1f | %s | %.0f | %s | %s / %s | %.1f / %.1f |\n",
              n, burn, nd, seed, secs, max(tab[, "Rhat"]), min(tab[, "ESS_bulk"]),
              min(tab[, "ESS_bulk"]) / secs,
              paste(sprintf("%.0f", raw_ess(fit, "proj")[-1]), collapse = ", "), width,
              paste(sprintf("%.0f", raw_ess(fit, "b2")), collapse = ", "),
              rate(fit, "direction"), rate(fit, "direction_fit"),
              per_sweep(fit, "nuts_burn_counts"), per_sweep(fit, "nuts_counts")))
}
