# Responses drawn from the model: the generative side of the likelihood, used
# by simulate() and by the simulation-based calibration of the sampler.

# Responses of observations with linear predictor `loc` (mu0 + x'beta) and
# curve weights w0, w1 (sigma0 (0.5 - px), sigma1 (0.5 + px)), at the levels
# u, for curves q0, q1 on the grid of ngrid points.  Inside the grid the
# quantile function runs linearly between consecutive grid quantiles; in the
# first and last cell the curves are linear in tau and the base's quantile
# function gives the tails (the likelihood's outer cells).  The smooth
# likelihood's quantile function runs smoothly between the grid quantiles.
model_responses <- function(u, loc, w0, w1, q0, q1, base, lam = c(0, 0)) {
  if (is_smooth(base))
    return(loc + drop(smooth_quantile(matrix(u), base, matrix(q0), matrix(q1), matrix(w0),
                                      matrix(w1), matrix(lam))))
  ngrid <- length(q0)
  incr <- 1 / (ngrid - 1)
  g <- pmin(pmax(ceiling(u / incr), 1L), ngrid - 1L)
  B <- function(v) base_quantile(v, base, lam)
  # the upper tail is the lower one of -X: the tail weights swapped
  Bm <- function(v) base_quantile(v, base, rev(lam))
  y <- numeric(length(u))
  inner <- g > 1L & g < ngrid - 1L
  if (any(inner)) {
    k <- g[inner]
    lo <- w0[inner] * B(q0[k]) + w1[inner] * B(q1[k])
    hi <- w0[inner] * B(q0[k + 1L]) + w1[inner] * B(q1[k + 1L])
    f <- (u[inner] - (k - 1L) * incr) / incr
    y[inner] <- lo + f * (hi - lo)
  }
  low <- g == 1L
  if (any(low)) {
    v <- u[low]
    y[low] <- w0[low] * B(q0[2L] / incr * v) + w1[low] * B(q1[2L] / incr * v)
  }
  high <- g == ngrid - 1L & !low
  if (any(high)) {
    s <- 1 - u[high]
    d0 <- (1 - q0[ngrid - 1L]) / incr
    d1 <- (1 - q1[ngrid - 1L]) / incr
    y[high] <- -(w0[high] * Bm(d0 * s) + w1[high] * Bm(d1 * s))
  }
  loc + y
}

# The smooth likelihood's residual quantile at the levels u (rows x draws),
# for curves q0, q1 (grid x draws), curve weights w0, w1 (rows x draws) and
# the tail weights lam (2 x draws) of a lambda base.
smooth_quantile <- function(u, base, q0, q1, w0, w1, lam = NULL) {
  storage.mode(u) <- storage.mode(q0) <- storage.mode(q1) <- "double"
  .Call(C_mirvo_smooth_quantile, base_code(base), q0, q1, as.double(w0), as.double(w1),
        u, if (has_tail_weights(base) && !is.null(lam)) as.double(lam))
}

# One state's curves and weights at covariate rows x (internal scale, one
# row per response) and responses drawn from it.
draw_responses <- function(x, state, nodes, ngrid, base, px_range = NULL) {
  nvar <- ncol(x)
  th <- state$theta
  ends <- end_scales(th[nvar + 2L], th[nvar + 3L])
  s0 <- ends$sigma0
  s1 <- ends$sigma1
  raw <- drop(x %*% state$proj)
  rng <- if (is.null(px_range)) range(raw) else px_range
  px <- (raw - (rng[1L] + rng[2L]) * 0.5) / (rng[2L] - rng[1L])
  alph <- 0.5 - px
  cv <- quantile_curves(state$b2, state$xi, nodes$p, nodes$a, ngrid)
  model_responses(stats::runif(nrow(x)), th[1L] + drop(x %*% th[1L + seq_len(nvar)]),
                  s0 * alph, s1 * (1 - alph), cv$q0[, 1L], cv$q1[, 1L], base,
                  if (is.null(state$lam)) c(0, 0) else state$lam)
}
