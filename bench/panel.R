# The panel of simulated data sets with known quantile lines shared by the
# accuracy and mixing benchmarks.
#
# Heteroscedastic linear models: x ~ U(0, 1)^p, beta = (2, -1, 0.5, 1, -0.5,
# 0.25, 0.75, -0.25, 1.5, -0.75)[1:p] (p <= 10),
#   y = 1 + x'beta + (0.5 + x_1) e,
# so Q(tau | x) = 1 + x'beta + (0.5 + x_1) F^-1(tau), with F the error law:
#   normal, logistic, t3 (Student t, 3 df), skewed (sinh-arcsinh of a
#   normal: sinh(asinh(z) + 0.5)), bounded (exponential - 1: bounded below).
# The coefficient functions are beta0(tau) = 1 + 0.5 F^-1(tau),
# beta1(tau) = 2 + F^-1(tau) and beta_j(tau) = beta_j for j > 1.
#
# Laws in which the covariates act differently (p >= 2): covariate j scales
# the spread, skews it or only shifts the location, by its place in the
# cycle scale, skew, shift (x_1 scales, x_2 skews, x_3 shifts, x_4 scales
# ...), so that the slope functions are not multiples of one function:
#   Q(tau | x) = 1 + x'beta + 0.5 S(tau) + sum_{j scales} c_j S(tau)
#                + sum_{j skews} c_j G(tau),
# with c = 1 for the first covariate of its kind and 0.5 beyond, S the
# spread's quantile function and G(tau) = -log(1 - tau) - log 2, the
# exponential's quantile function about its median (a right skew, zero at
# the median). Every term increases in tau, so the lines do not cross over
# [0, 1]^p; y = Q(U | x) with U ~ U(0, 1).
#   shape: S the normal's quantile function; shapet3: S Student t (3 df)'s.

panel_laws <- list(
  normal = list(r = function(n) rnorm(n), q = function(u) qnorm(u)),
  logistic = list(r = function(n) rlogis(n), q = function(u) qlogis(u)),
  t3 = list(r = function(n) rt(n, 3), q = function(u) qt(u, 3)),
  skewed = list(r = function(n) sinh(asinh(rnorm(n)) + 0.5),
                q = function(u) sinh(asinh(qnorm(u)) + 0.5)),
  bounded = list(r = function(n) rexp(n) - 1, q = function(u) -log1p(-u) - 1),
  shape = list(spread = function(u) qnorm(u)),
  shapet3 = list(spread = function(u) qt(u, 3)))

panel_taus <- seq(0.05, 0.95, by = 0.05)

panel_beta <- c(2, -1, 0.5, 1, -0.5, 0.25, 0.75, -0.25, 1.5, -0.75)

# The role of each of p covariates in the laws with a spread function.
panel_roles <- function(p) rep_len(c("scale", "skew", "shift"), p)

# The coefficient functions of such a law at the levels u: (p + 1) x length(u).
shape_coef <- function(law, p, u) {
  roles <- panel_roles(p)
  S <- panel_laws[[law]]$spread(u)
  G <- -log1p(-u) - log(2)
  first <- !duplicated(roles)
  cf <- matrix(panel_beta[seq_len(p)], p, length(u))
  for (j in seq_len(p)) {
    c_j <- if (first[j]) 1 else 0.5
    if (roles[j] == "scale") cf[j, ] <- cf[j, ] + c_j * S
    if (roles[j] == "skew") cf[j, ] <- cf[j, ] + c_j * G
  }
  rbind(1 + 0.5 * S, cf)
}

panel_data <- function(law, n, p, seed) {
  if (!law %in% names(panel_laws)) stop("unknown law '", law, "'")
  set.seed(seed)
  x <- matrix(runif(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  if (is.null(panel_laws[[law]]$spread)) {
    beta <- panel_beta[seq_len(p)]
    e <- panel_laws[[law]]$r(n)
    y <- drop(1 + x %*% beta + (0.5 + x[, 1]) * e)
    finv <- panel_laws[[law]]$q(panel_taus)
    coef <- rbind(1 + 0.5 * finv, 2 + finv,
                  matrix(beta[-1], p - 1L, length(panel_taus)))
  } else {
    if (p < 2L) stop("law '", law, "' needs at least two covariates")
    u <- runif(n)
    y <- rowSums(cbind(1, x) * t(shape_coef(law, p, u)))
    coef <- shape_coef(law, p, panel_taus)
  }
  d <- data.frame(x, y = y)
  rownames(coef) <- c("(Intercept)", colnames(x))
  lines <- cbind(1, x) %*% coef
  list(data = d, formula = stats::as.formula(paste("y ~", paste(colnames(x), collapse = " + "))),
       coef = coef, lines = lines, law = law, n = n, p = p, seed = seed)
}

# Fitted quantile lines of quantreg::rq at the panel's levels.
rq_lines <- function(s) {
  f <- quantreg::rq(s$formula, tau = panel_taus, data = s$data)
  X <- cbind(1, as.matrix(s$data[, -ncol(s$data), drop = FALSE]))
  list(lines = X %*% coef(f), coef = coef(f))
}

# MCMCpack's per-level Gibbs sampler: posterior medians of the coefficients
# and their effective sample sizes per level.
mcmcquantreg_fit <- function(s, burnin = 2000, mcmc = 5000) {
  X <- cbind(1, as.matrix(s$data[, -ncol(s$data), drop = FALSE]))
  t0 <- proc.time()[["elapsed"]]
  fits <- lapply(panel_taus, function(tau)
    MCMCpack::MCMCquantreg(s$formula, data = s$data, tau = tau, burnin = burnin,
                           mcmc = mcmc, verbose = 0, seed = s$seed))
  secs <- proc.time()[["elapsed"]] - t0
  # MCMCquantreg sometimes breaks down into NaN draws at a level: such a
  # level is counted and its estimates are missing
  ok <- vapply(fits, function(f) all(is.finite(as.matrix(f))), logical(1))
  summ <- function(f, g) if (all(is.finite(as.matrix(f)))) apply(as.matrix(f), 2, g)
                         else rep(NA_real_, ncol(as.matrix(f)))
  cf <- sapply(fits, summ, median)
  lo <- sapply(fits, summ, function(v) quantile(v, 0.05))
  hi <- sapply(fits, summ, function(v) quantile(v, 0.95))
  ess <- sapply(fits, summ, posterior::ess_bulk)
  list(lines = X %*% cf, coef = cf, lower = lo, upper = hi, ess = ess, secs = secs,
       failed = sum(!ok))
}

# RMSE of fitted lines against the truth, over all observed x and the
# levels in `which` (default all).
lines_rmse <- function(fitted, truth, which = seq_along(panel_taus))
  sqrt(mean((fitted[, which, drop = FALSE] - truth[, which, drop = FALSE])^2))

panel_bands <- list(low = which(panel_taus <= 0.15 + 1e-9),
                    mid = which(panel_taus >= 0.2 - 1e-9 & panel_taus <= 0.8 + 1e-9),
                    high = which(panel_taus >= 0.85 - 1e-9))

crossings <- function(lines) sum(lines[, -1L] < lines[, -ncol(lines)])

# A data set of an installed package, by name.
get_data <- function(name, package) {
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

# A panel set by its name law-n[-p], e.g. t3-1000-3.
panel_set <- function(name) {
  parts <- strsplit(name, "-")[[1]]
  p <- if (length(parts) > 2L) as.integer(parts[3]) else 1L
  panel_data(parts[1], as.integer(parts[2]), p, seed = 7)
}

# Worst split R-hat and bulk ESS over the coefficients at the panel's
# levels, from the kept draws of each chain.
coef_mixing <- function(fit) {
  b <- mirvo:::coef_draws(fit, panel_taus)
  chain <- attr(b, "chain")
  nch <- length(unique(chain))
  arr <- array(b, c(length(chain) / nch, nch, prod(dim(b)[-1L])))
  list(rhat = max(apply(arr, 3L, posterior::rhat)),
       ess = min(apply(arr, 3L, posterior::ess_bulk)))
}
