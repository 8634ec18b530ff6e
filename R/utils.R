# Shared helpers: argument checks, the probability grid and interpolation of
# stored curves.

# ---- argument checks -------------------------------------------------------

is_count <- function(x, min = 0) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min && x <= .Machine$integer.max
}

check_count <- function(x, name, min = 0) {
  if (!is_count(x, min))
    stop(sprintf("'%s' must be a single integer >= %d", name, min), call. = FALSE)
  as.integer(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop(sprintf("'%s' must be TRUE or FALSE", name), call. = FALSE)
  x
}

# TRUE when every entry of a numeric vector or matrix is finite; one pass,
# without a logical copy of x.
all_finite <- function(x) {
  !length(x) || is.finite(min(x)) && is.finite(max(x))
}

# A numeric vector of a given length (NULL: any length) with finite entries.
check_numeric <- function(x, name, len = NULL, finite = TRUE) {
  if (!is.numeric(x))
    stop(sprintf("'%s' must be a numeric vector", name), call. = FALSE)
  if (!is.null(len) && length(x) != len)
    stop(sprintf("'%s' must have length %d, not %d", name, len, length(x)),
         call. = FALSE)
  if (finite && !all_finite(x))
    stop(sprintf("'%s' must contain only finite values", name), call. = FALSE)
  x
}

# Node coordinates: two numeric vectors of one length, in the unit square.
check_nodes <- function(pnodes, anodes) {
  check_numeric(pnodes, "pnodes")
  check_numeric(anodes, "anodes", length(pnodes))
  if (any(pnodes < 0 | pnodes > 1 | anodes < 0 | anodes > 1))
    stop("'pnodes' and 'anodes' must lie in the unit square [0, 1] x [0, 1]", call. = FALSE)
  invisible()
}

# Every entry of a numeric vector within [lower, upper].
check_range <- function(x, name, lower, upper) {
  if (any(x < lower | x > upper))
    stop(sprintf("'%s' must lie in [%g, %g]", name, lower, upper), call. = FALSE)
  x
}

check_number <- function(x, name, lower = -Inf, upper = Inf, open = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x)
  if (ok) ok <- if (open) x > lower && x < upper else x >= lower && x <= upper
  if (!ok) {
    rng <- if (open) sprintf("in (%g, %g)", lower, upper)
           else if (is.finite(upper)) sprintf("in [%g, %g]", lower, upper)
           else sprintf(">= %g", lower)
    stop(sprintf("'%s' must be a single number %s", name, rng), call. = FALSE)
  }
  as.double(x)
}

check_tau <- function(tau, name = "tau") {
  if (!is.numeric(tau) || length(tau) == 0L || any(!is.finite(tau)) ||
      any(tau <= 0 | tau >= 1))
    stop(sprintf("'%s' must be a numeric vector with values strictly inside (0, 1)",
                 name), call. = FALSE)
  as.double(tau)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    stop("'level' must be a single number strictly inside (0, 1)", call. = FALSE)
  level
}

# Largest vector a .C call may receive.
check_size <- function(n, name) {
  if (n > .Machine$integer.max)
    stop(sprintf("'%s' is too large: %.0f values needed", name, n), call. = FALSE)
  invisible(n)
}

# ---- the probability grid and the curves ----------------------------------

# The grid as the compiled code builds it: 0, then each point the previous one
# plus 1/(ngrid - 1), added step by step (cumsum() would add in extended
# precision and could differ in the last bit).
probability_grid <- function(ngrid) {
  incr <- 1 / (ngrid - 1)
  p <- numeric(ngrid)
  if (ngrid > 1L) for (g in 2:ngrid) p[g] <- p[g - 1L] + incr
  p
}

# Curves (ngrid x ndraw matrix q over the grid p) at the levels tau, by linear
# interpolation on the grid; returns a length(tau) x ndraw matrix.
interp_curves <- function(q, p, tau) {
  ngrid <- length(p)
  g <- findInterval(tau, p, rightmost.closed = TRUE, all.inside = TRUE)
  w <- (tau - p[g]) / (p[g + 1L] - p[g])
  q[g, , drop = FALSE] * (1 - w) + q[g + 1L, , drop = FALSE] * w
}

tau_label <- function(tau) sprintf("tau=%g", signif(tau, 4))

`%||%` <- function(a, b) if (is.null(a)) b else a
