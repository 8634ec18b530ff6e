# Cost of the smooth likelihood beside the grid likelihood: seconds per
# sweep of one chain of a default sweep on panel data (bench/panel.R), for
# each likelihood, and their ratio.  The chains run on one core, one fit at
# a time.
#
# Usage: Rscript bench/smooth.R [--n 1000,10000] [--p 1,3] [--law t3] [--nsweep 2000]
#   [--reps 3]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("n", "p", "law", "nsweep", "reps"))
suppressPackageStartupMessages(library(mirvo))
source(file.path(here, "panel.R"))
ns <- as.integer(strsplit(opt("n", "1000,10000"), ",")[[1]])
ps <- as.integer(strsplit(opt("p", "1,3"), ",")[[1]])
law <- opt("law", "t3")
nsweep <- as.integer(opt("nsweep", "2000"))
reps <- as.integer(opt("reps", "3"))
invisible(mirvo_threads(1))

per_sweep <- function(s, likelihood) {
  secs <- vapply(seq_len(reps), function(r) {
    t0 <- proc.time()[["elapsed"]]
    mirvo(s$formula, data = s$data, seed = s$seed + r, nsweep = nsweep, chains = 1,
          cores = 1, progress = FALSE, likelihood = likelihood)
    proc.time()[["elapsed"]] - t0
  }, 0)
  min(secs) / nsweep
}

cat("| n | p | grid (ms/sweep) | smooth (ms/sweep) | ratio |\n|---|---|---|---|---|\n")
for (n in ns) for (p in ps) {
  s <- panel_data(law, n, p, seed = 7 + n + p)
  g <- per_sweep(s, "grid")
  m <- per_sweep(s, "smooth")
  cat(sprintf("| %d | %d | %.3f | %.3f | %.2f |\n", n, p, 1e3 * g, 1e3 * m, m / g))
}
