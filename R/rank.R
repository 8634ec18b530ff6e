# The corner model: a corner curve for the base and one for each of K
# coordinates u = x'W of the covariates (internal scale),
#   Q(tau | x) = mu0 + x'beta + sum_k w_k(x) sigma_k B(q_k(tau)),  k = 0 ... K,
# with w the barycentric coordinates of the coordinates in the simplex
# {z >= 0, sum z <= K}, z_k = (u_k - l_k) / (u_k^max - l_k) the coordinate
# rescaled to [0, 1] over the data's range (fixed at the fit and kept for
# prediction): w_0 = 1 - sum z / K, w_k = z_k / K.  The simplex contains the
# box of the data's ranges, so the weights are non-negative there and no two
# levels cross over it.  The location mu0 + x'beta keeps every covariate.
# At the full rank (rank = "full", K = p) the coordinates are the
# covariates themselves (W the identity); below it (1 < K < p) W holds the
# leading K principal directions of the covariates, fixed at the fit.  The
# curve of corner k is the latent surface along a = k / K, so its
# smoothness in a pools the corners' shapes.

# The rank argument: 1 (the two curves at the ends of one learned
# direction), a whole number K from 2 to the number of covariates (K + 1
# corners; the number of covariates is the full rank) or "full".
check_rank <- function(rank, nvar) {
  if (identical(rank, "full")) return("full")
  if (is.numeric(rank) && length(rank) == 1L && !is.na(rank) && rank == round(rank) &&
      rank >= 1 && rank <= nvar) {
    if (rank == 1) return(1L)
    if (rank == nvar) return("full")
    return(as.integer(rank))
  }
  stop(sprintf(paste0("'rank' must be a whole number from 1 to %d (the number of covariates; ",
                      "1: two curves along one learned direction, K > 1: K + 1 corner curves) ",
                      "or \"full\" (a curve per covariate)"), nvar),
       call. = FALSE)
}

# The number of coordinates K of the corner model of a checked rank.
corner_rank <- function(rank, nvar) if (identical(rank, "full")) nvar else rank

# The first run of the corner model's until = "converged" when nsweep is
# not given, half of it burn-in: its block (23 coordinates at two
# covariates, 51 at six) learns its covariance in the burn-in, which a first
# run of 4,000 sweeps leaves too short at six covariates (shape, n = 1000:
# R-hat 1.096 at the cap of 40,000 sweeps, against 1.007 at 36,980 from a
# first run of 20,000; bench/rank.md).
corner_first_run <- 20000L

# Whether a fit (or a checked rank) is of the corner model: every rank but 1.
is_corner_rank <- function(rank) identical(rank, "full") || (is.numeric(rank) && rank > 1)
is_corner_model <- function(fit) is_corner_rank(fit$rank$rank)

# The simplex of the rank-K coordinates of the covariates (internal scale):
# the directions (NULL at the full rank: the covariates themselves), the
# coordinates' ranges and the a coordinate of each corner's curve.
corner_design <- function(Xs, K = ncol(Xs)) {
  directions <- if (K < ncol(Xs)) principal_directions(Xs, K)
  U <- corner_coordinates(list(directions = directions), Xs)
  lower <- apply(U, 2L, min)
  upper <- apply(U, 2L, max)
  list(lower = unname(lower), upper = unname(upper), ncorner = K + 1L,
       acorner = seq(0, K) / K, directions = directions)
}

# The leading K principal directions of the columns of Xs (p x K, unit
# columns), each with its largest-magnitude loading positive (the first of
# equal ones), so that the same data give the same directions.
principal_directions <- function(Xs, K) {
  C <- Xs - rep(colMeans(Xs), each = nrow(Xs))
  V <- svd(C, nu = 0L, nv = K)$v
  for (k in seq_len(K)) {
    j <- which.max(abs(V[, k]))
    if (V[j, k] < 0) V[, k] <- -V[, k]
  }
  dimnames(V) <- list(colnames(Xs), paste0("u", seq_len(K)))
  V
}

# The coordinates of the corner weights of the rows of Xs: Xs itself at the
# full rank, its projections on the design's directions below it.
corner_coordinates <- function(design, Xs)
  if (is.null(design$directions)) Xs else Xs %*% design$directions

# What the corner chains read beside the data: the simplex, the corner
# weights of the rows of Xs (internal scale) and the block moves per sweep.
corner_setup <- function(design, Xs, plan)
  list(design = design, weights = corner_weights(design, Xs), nblock = max(1L, plan$block))

# Corner weights of the rows of Xs (internal scale): nrow x (K + 1).
corner_weights <- function(design, Xs) {
  K <- length(design$lower)
  U <- corner_coordinates(design, Xs)
  z <- (U - rep(design$lower, each = nrow(Xs))) /
    rep(design$upper - design$lower, each = nrow(Xs))
  cbind(1 - rowSums(z) / K, z / K)
}

# Default nodes of the corner model: the default p levels at each corner's a.
corner_nodes <- function(acorner)
  expand.grid(p = c(0, 0.2, 0.5, 0.8, 1), a = acorner)

# The starting state of the corner chains from that of the two-curve model.
corner_init <- function(init, ncorner) {
  s <- sqrt(0.5 * (init$sigma0^2 + init$sigma1^2))
  list(b2 = init$b2, omega = init$omega, mu0 = init$mu0, beta = init$beta,
       logsig = rep(log(s), ncorner))
}

# One corner chain from its seed, or one that continues (setup$resume) from
# where it stopped, with its learnt block and bandwidth scales fixed.
run_corner_chain <- function(k, setup) {
  set.seed(setup$seeds[k], kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  resume <- setup$resume[[k]]
  if (is.null(resume)) {
    init <- setup$corners$init
    nvar <- ncol(setup$x)
    start <- list(b2 = init$b2 * exp(stats::rnorm(2L, 0, 0.3)),
                  omega = init$omega + stats::rnorm(length(init$omega), 0, 0.3),
                  mu0 = init$mu0 + stats::rnorm(1L, 0, 0.1),
                  beta = init$beta + stats::rnorm(nvar, 0, 0.1),
                  logsig = init$logsig + stats::rnorm(length(init$logsig), 0, 0.2),
                  lam = if (has_tail_weights(setup$base)) -abs(stats::rnorm(2L, 0, 0.02))
                        else c(0, 0))
  } else {
    start <- resume$state
    setup$corners$block_cov <- resume$block$cov
    setup$corners$block_log_scale <- resume$block$log_scale
    setup$corners$b2_scale <- unlist(resume$tune)
  }
  report <- progress_reporter(setup, k)
  on.exit(report$close(), add = TRUE)
  out <- tryCatch(corner_chain(setup, start, progress = report$update),
                  error = function(e) chain_stopped(e, report, setup))
  out$block <- list(cov = out$block_cov, log_scale = out$block_log_scale)
  out
}

# The compiled corner chain on the set-up's data from `start`.
corner_chain <- function(setup, start, progress = NULL, nsweep = setup$nsweep,
                         burn = setup$burn, thin = setup$thin, adapt = setup$adapt) {
  cs <- setup$corners
  control <- list(nsweep = as.integer(nsweep), burn = as.integer(burn),
                  thin = as.integer(thin), nblock = as.integer(cs$nblock),
                  adapt = adapt, base = base_code(setup$base, start$lam),
                  acorner = as.double(cs$design$acorner), report_seconds = 0.5,
                  zlow = as.double(cs$design$lower),
                  zrange = as.double(cs$design$upper - cs$design$lower))
  if (!is.null(cs$design$directions)) control$proj <- as.double(cs$design$directions)
  if (!is.null(cs$block_cov)) {
    control$block_cov <- as.double(cs$block_cov)
    control$block_log_scale <- as.double(cs$block_log_scale)
  }
  if (!is.null(cs$b2_scale)) control$b2_scale <- as.double(cs$b2_scale)
  st <- lapply(start[c("b2", "omega", "mu0", "beta", "logsig", "lam")], as.double)
  out <- .Call(C_mirvo_corner_chain, setup$x, setup$y, setup$nrep, as.double(setup$pnodes),
               as.double(setup$anodes), as.integer(setup$ngrid), as.double(setup$hpar),
               cs$weights, st, control, progress)
  vn <- colnames(setup$x)
  rownames(out$b2) <- c("p", "a")
  rownames(out$theta) <- c("mu0", vn, paste0("sigma", seq_len(cs$design$ncorner) - 1L))
  names(out$acpt) <- c("block", "b2p", "b2a")
  out$tune <- list(b2p = out$b2_scale[1L], b2a = out$b2_scale[2L])
  out
}

# Draws of the intercept and slopes on the internal scale at the levels tau
# of one chain's draws of the corner model: list(int = ndraw x ntau,
# slope = nvar x ndraw x ntau).
corner_coefs <- function(object, d, tau) {
  des <- object$rank$design
  K1 <- des$ncorner
  K <- K1 - 1L
  nvar <- ncol(object$x)
  ng <- object$ngrid
  p <- probability_levels(ng)
  nd <- ncol(d$theta)
  A <- array(0, c(K1, nd, length(tau)))
  for (k in seq_len(K1)) {
    qk <- d$q[(k - 1L) * ng + seq_len(ng), , drop = FALSE]
    qt <- interp_curves(qk, p, tau)
    sig <- d$theta[1L + nvar + k, ]
    for (i in seq_along(tau)) A[k, , i] <- sig * base_quantile(qt[i, ], object$base, d$lam)
  }
  range <- des$upper - des$lower
  int <- matrix(0, nd, length(tau))
  slope <- array(0, c(nvar, nd, length(tau)))
  bet <- d$theta[1L + seq_len(nvar), , drop = FALSE]
  # the slopes of the weights' coordinates, D, and of the covariates, W D
  for (i in seq_along(tau)) {
    D <- A[-1L, , i, drop = FALSE] - rep(A[1L, , i], each = K)
    D <- matrix(D, K, nd) / (K * range)
    int[, i] <- d$theta[1L, ] + A[1L, , i] - colSums(D * des$lower)
    slope[, , i] <- bet + (if (is.null(des$directions)) D else des$directions %*% D)
  }
  list(int = int, slope = slope)
}

# The grid levels: 0, then each point the previous one plus 1/(ngrid - 1).
probability_levels <- function(ngrid) c(0, cumsum(rep(1 / (ngrid - 1), ngrid - 1L)))

# The log-likelihood terms (responses x draws) of one chain's draws of the
# corner model on the fit's grouped internal data g.
corner_pointwise <- function(object, g, d) {
  des <- object$rank$design
  .Call(C_mirvo_corner_pointwise, g$x, g$y, as.integer(g$nrep), as.double(object$nodes$p),
        as.double(object$nodes$a), as.integer(object$ngrid), as.double(object$hpar),
        corner_weights(des, g$x), as.double(des$acorner), base_code(object$base),
        c(list(b2 = as.double(d$b2), omega = as.double(d$omega), theta = d$theta),
          if (!is.null(d$lam)) list(lam = as.double(d$lam))))
}

# Rows of X (user's scale) outside the simplex of the corner weights, where
# the fit's quantiles may cross.
corner_outside <- function(object, X) {
  sc <- object$scaling
  Xs <- (X - rep(sc$x_center, each = nrow(X))) / rep(sc$x_scale, each = nrow(X))
  rowSums(corner_weights(object$rank$design, Xs) < -1e-8) > 0
}

# The residual quantiles of the corner model at the levels u (rows of Xs,
# internal scale, x draws cols of chain draws d).
corner_cell_quantile <- function(object, d, cols, Xs, u, lam) {
  des <- object$rank$design
  ng <- object$ngrid
  nvar <- ncol(Xs)
  W <- corner_weights(des, Xs)
  qs <- lapply(seq_len(des$ncorner), function(k)
    d$q[(k - 1L) * ng + seq_len(ng), cols, drop = FALSE])
  ws <- lapply(seq_len(des$ncorner), function(k)
    W[, k] * rep(d$theta[1L + nvar + k, cols], each = nrow(Xs)))
  curves_quantile(u, object$base, qs, ws, lam)
}
