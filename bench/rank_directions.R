# An experiment on the directions of the corner model below the full rank
# (1 < rank < p): the package fixes the leading principal directions of the
# standardised covariates; this profile makes the benchmarks that follow it
# take the directions instead from the responses, the
# leading K left singular vectors of the p x 3 matrix of least-squares
# slopes (on the internal-scale covariates, columns scaled to unit length)
# of three transforms of the least-squares residuals r (of every response,
# a row of the covariates per response; uncensored responses): |r| (spread),
# 1(r > 0) (skew) and r^2.  Each direction's largest loading is positive.
# Not a package option: the directions are put in place of the package's
# for the one R process (and the processes it forks), to measure whether a
# response-informed choice does better.
#
# Usage, as the profile of a benchmark:
#   R_PROFILE_USER=bench/rank_directions.R Rscript bench/accuracy.R [its options]
#   R_PROFILE_USER=bench/rank_directions.R Rscript bench/realdata.R [its options]
#
# Run as a script itself it only answers --help (it takes no options).
local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f) && basename(f[1L]) == "rank_directions.R") {
    source(file.path(dirname(normalizePath(f[1L])), "options.R"))
    bench_options()
    writeLines(bench_usage())
    quit(save = "no", status = 0L)
  }
})
suppressPackageStartupMessages(library(mirvo))
residual_design <- function(Xs, K = ncol(Xs)) {
  if (K >= ncol(Xs)) return(corner_design_pc(Xs, K))
  g <- get("g", parent.frame())
  y <- as.double(g$y)
  X1 <- cbind(1, Xs)[rep(seq_len(nrow(Xs)), g$nrep), , drop = FALSE]
  r <- y - X1 %*% qr.solve(X1, y)
  feats <- cbind(abs(r), as.numeric(r > 0), r^2)
  M <- qr.solve(X1, feats)[-1L, , drop = FALSE]
  M <- M / rep(sqrt(colSums(M^2)), each = nrow(M))
  V <- svd(M, nu = K, nv = 0L)$u
  for (k in seq_len(K)) {
    j <- which.max(abs(V[, k]))
    if (V[j, k] < 0) V[, k] <- -V[, k]
  }
  dimnames(V) <- list(colnames(Xs), paste0("u", seq_len(K)))
  U <- Xs %*% V
  list(lower = unname(apply(U, 2L, min)), upper = unname(apply(U, 2L, max)), ncorner = K + 1L,
       acorner = seq(0, K) / K, directions = V)
}
corner_design_pc <- mirvo:::corner_design
utils::assignInNamespace("corner_design", residual_design, "mirvo")
