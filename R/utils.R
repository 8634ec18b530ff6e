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

tau_label <- function(tau) paste0("tau=", level_text(tau, 4L))

# Numbers as text with at least `digits` significant digits, and more where
# that is needed to tell distinct values apart (0.50001 and 0.50002).
level_text <- function(v, digits) {
  u <- unique(v)
  for (d in seq.int(digits, 17L)) {
    if (!anyDuplicated(sprintf("%.*g", d, signif(u, d)))) break
  }
  sprintf("%.*g", d, signif(v, d))
}

# The worst of some diagnostics (f is min or max), NA when none is defined.
worst <- function(v, f) if (all(is.na(v))) NA_real_ else f(v, na.rm = TRUE)

# match.arg() with an error that names the argument: one of `choices` (by
# default those of the caller's formal argument `name`) or an unambiguous
# abbreviation; the whole vector of choices means the first.
match_choice <- function(x, name, choices = NULL) {
  if (is.null(choices)) {
    caller <- sys.parent()
    choices <- eval(formals(sys.function(caller))[[name]], envir = sys.frame(caller))
  }
  if (identical(x, choices)) return(choices[1L])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i))
    stop(sprintf("'%s' must be one of %s", name,
                 paste0("\"", choices, "\"", collapse = ", ")), call. = FALSE)
  choices[i]
}

# Warns about arguments that reached a method's `...` and that it does not
# use (a misspelt 'tau' would otherwise vanish there).
warn_unused <- function(..., fun) {
  n <- ...length()
  if (!n) return(invisible())
  nm <- ...names()
  if (is.null(nm)) nm <- character(n)
  named <- nm[nzchar(nm)]
  what <- c(if (length(named)) quote_names(named),
            if (any(!nzchar(nm))) sprintf("%d unnamed argument(s)", sum(!nzchar(nm))))
  warning(sprintf("%s() does not use %s: check the spelling of the argument names",
                  fun, paste(what, collapse = " and ")), call. = FALSE)
  invisible()
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The scales of the q0 and q1 terms from the common scale and correlation
# that theta stores, sigma0 = sqrt(2 rho) sigma and sigma1 = sqrt(2 (1 -
# rho)) sigma (vectors alike), and back: sigma = sqrt((sigma0^2 +
# sigma1^2) / 2), rho = sigma0^2 / (sigma0^2 + sigma1^2).  As the compiled
# code computes them.
end_scales <- function(sigma, rho)
  list(sigma0 = sqrt(2 * rho) * sigma, sigma1 = sqrt(2 * (1 - rho)) * sigma)

common_scale <- function(sigma0, sigma1) {
  s2 <- sigma0^2 + sigma1^2
  list(sigma = sqrt(0.5 * s2), rho = sigma0^2 / s2)
}
