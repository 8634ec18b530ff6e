# Convergence diagnostics: rank-normalised split R-hat and bulk and tail
# effective sample sizes (Vehtari, Gelman, Simpson, Carpenter and Buerkner
# 2021). The posterior package computes them when it is installed; the
# functions below follow the same definitions, so the numbers agree either
# way.

# R-hat, bulk ESS and tail ESS of every variable of an iterations x chains x
# variables array: a matrix with one row per variable.
convergence_table <- function(arr) {
  nv <- dim(arr)[3L]
  out <- matrix(NA_real_, nv, 3L,
                dimnames = list(dimnames(arr)[[3L]], c("Rhat", "ESS_bulk", "ESS_tail")))
  use_pkg <- use_posterior()
  for (j in seq_len(nv)) {
    x <- matrix(arr[, , j], dim(arr)[1L], dim(arr)[2L])
    out[j, ] <- if (use_pkg)
      c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x))
    else c(rhat_rank(x), ess_bulk_rank(x), ess_tail_rank(x))
  }
  out
}

# The posterior package's diagnostics, unless options(mirvo.posterior = FALSE).
use_posterior <- function() {
  isTRUE(getOption("mirvo.posterior", TRUE)) &&
    requireNamespace("posterior", quietly = TRUE)
}

# ---- the definitions -------------------------------------------------------
# x is an iterations x chains matrix throughout.

# A variable whose draws are not all finite, or all equal, has no diagnostics.
no_diagnostic <- function(x) {
  anyNA(x) || any(!is.finite(x)) || abs(max(x) - min(x)) < .Machine$double.eps
}

# Each chain cut into its first and second half; with an odd number of
# iterations the middle one is left out.
split_chains <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(x)
  half <- n / 2
  cbind(x[seq_len(floor(half)), , drop = FALSE],
        x[seq.int(ceiling(half + 1), n), , drop = FALSE])
}

# Normal scores of the pooled ranks (Blom's offset 3/8), in the shape of x.
z_scale <- function(x) {
  r <- rank(as.vector(x), ties.method = "average")
  z <- stats::qnorm((r - 3 / 8) / (length(r) - 2 * 3 / 8 + 1))
  dim(z) <- dim(x)
  z
}

# Potential scale reduction of the chains (columns) of x.
rhat_basic <- function(x) {
  n <- nrow(x)
  w <- mean(apply(x, 2L, stats::var))
  b <- n * stats::var(colMeans(x))
  sqrt((b / w + n - 1) / n)
}

rhat_rank <- function(x) {
  if (no_diagnostic(x)) return(NA_real_)
  bulk <- rhat_basic(z_scale(split_chains(x)))
  folded <- abs(x - stats::median(x))
  tail <- rhat_basic(z_scale(split_chains(folded)))
  max(bulk, tail)
}

ess_bulk_rank <- function(x) {
  if (no_diagnostic(x)) return(NA_real_)
  ess_basic(z_scale(split_chains(x)))
}

# The smaller of the effective sample sizes of the 5% and 95% quantiles.
ess_tail_rank <- function(x) {
  if (no_diagnostic(x)) return(NA_real_)
  min(ess_quantile(x, 0.05), ess_quantile(x, 0.95))
}

ess_quantile <- function(x, prob) {
  ind <- x <= stats::quantile(x, prob, names = FALSE)
  storage.mode(ind) <- "double"
  ess_basic(split_chains(ind))
}

# Autocovariances at lags 0 .. n - 1 of one chain (divisor n), by FFT with
# zero padding.
autocovariance <- function(y) {
  n <- length(y)
  m <- 2L * stats::nextn(n)
  yc <- c(y - mean(y), rep.int(0, m - n))
  f <- stats::fft(yc)
  Re(stats::fft(Conj(f) * f, inverse = TRUE))[seq_len(n)] / (n * m)
}

# Effective sample size of the chains of x: the autocorrelations of the
# combined chains summed in pairs until a pair sum is negative (Geyer's
# initial positive sequence), made monotone, with the estimate of the
# integrated autocorrelation time bounded below by 1 / log10(draws).
ess_basic <- function(x) {
  nchain <- ncol(x)
  n <- nrow(x)
  if (n < 3L || no_diagnostic(x)) return(NA_real_)
  acov <- vapply(seq_len(nchain), function(k) autocovariance(x[, k]), numeric(n))
  acov <- matrix(acov, n, nchain)
  chain_mean <- colMeans(x)
  mean_var <- mean(acov[1L, ]) * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (nchain > 1L) var_plus <- var_plus + stats::var(chain_mean)
  rho <- numeric(n)
  lag_rho <- function(t) 1 - (mean_var - mean(acov[t + 1L, ])) / var_plus
  t <- 0L
  rho_even <- 1
  rho_odd <- lag_rho(1L)
  rho[1L] <- rho_even
  rho[2L] <- rho_odd
  while (t < n - 5L && !is.nan(rho_even + rho_odd) && rho_even + rho_odd > 0) {
    t <- t + 2L
    rho_even <- lag_rho(t)
    rho_odd <- lag_rho(t + 1L)
    if (rho_even + rho_odd >= 0) {
      rho[t + 1L] <- rho_even
      rho[t + 2L] <- rho_odd
    }
  }
  max_t <- t
  if (rho_even > 0) rho[max_t + 1L] <- rho_even
  # initial monotone sequence
  t <- 0L
  while (t <= max_t - 4L) {
    t <- t + 2L
    if (rho[t + 1L] + rho[t + 2L] > rho[t - 1L] + rho[t]) {
      rho[t + 1L] <- (rho[t - 1L] + rho[t]) / 2
      rho[t + 2L] <- rho[t + 1L]
    }
  }
  ndraw <- nchain * n
  tau <- -1 + 2 * sum(rho[seq_len(max_t)]) + rho[max_t + 1L]
  tau <- max(tau, 1 / log10(ndraw))
  ndraw / tau
}

# ---- advice ----------------------------------------------------------------

# Thresholds below which a reported coefficient is not to be trusted.
rhat_limit <- 1.01
ess_limit <- 400

# The message of the convergence warning for a diagnostics table (rows named
# like "income[tau=0.9]"), or NULL when every row passes.
convergence_advice <- function(tab, settings) {
  rh <- tab[, "Rhat"]
  es <- tab[, "ESS_bulk"]
  bad_r <- which(!is.na(rh) & rh > rhat_limit)
  bad_e <- which(!is.na(es) & es < ess_limit)
  if (!length(bad_r) && !length(bad_e)) return(NULL)
  parts <- character(0)
  if (length(bad_r)) {
    j <- bad_r[which.max(rh[bad_r])]
    parts <- c(parts, sprintf("R-hat %s for %s%s", format_rhat(rh[j]), rownames(tab)[j],
                              more_of(length(bad_r), "above 1.01")))
  }
  if (length(bad_e)) {
    j <- bad_e[which.min(es[bad_e])]
    parts <- c(parts, sprintf("bulk ESS %s for %s%s", format(round(es[j])), rownames(tab)[j],
                              more_of(length(bad_e), "below 400")))
  }
  # enough sweeps for the worst ESS to reach the limit, at least twice as many
  worst <- suppressWarnings(min(es, na.rm = TRUE))
  grow <- if (is.finite(worst) && worst > 0) ess_limit / worst else 2
  grow <- min(max(grow, 2), 20)
  nsweep <- nice_count(settings$nsweep * grow)
  sprintf("%s: run more sweeps (nsweep = %s) or more chains (chains = %d)",
          paste(parts, collapse = " and "), format(nsweep, scientific = FALSE, big.mark = ""),
          max(4L, 2L * settings$chains))
}

more_of <- function(n, what) {
  if (n > 1L) sprintf(" (%d coefficients %s)", n, what) else ""
}

# A count rounded up to two significant digits.
nice_count <- function(n) {
  p <- 10^max(0, floor(log10(n)) - 1)
  ceiling(n / p) * p
}

format_rhat <- function(r) ifelse(is.na(r), "NA", sprintf("%.3f", r))
