# The model of rank "full": a corner curve for the base and one for each
# covariate,
#   Q(tau | x) = mu0 + x'beta + sum_k w_k(x) sigma_k B(q_k(tau)),  k = 0 ... K,
# with K = p covariates and w the barycentric coordinates of the covariates
# in the simplex {z >= 0, sum z <= K}, z_j = (x_j - l_j) / (u_j - l_j) the
# covariate rescaled to [0, 1] over the data's range (fixed at the fit and
# kept for prediction): w_0 = 1 - sum z / K, w_j = z_j / K.  The simplex
# contains the box of the data's ranges, so the weights are non-negative
# there and no two levels cross over it.  The curve of corner k is the
# latent surface along a = k / K, so its smoothness in a pools the corners'
# shapes.

# The rank argument: 1 (the two curves at the ends of one learned
# direction) or "full" (a corner per covariate).
check_rank <- function(rank, nvar) {
  if (identical(rank, "full")) return("full")
  if (is.numeric(rank) && length(rank) == 1L && !is.na(rank)) {
    if (rank == 1) return(1L)
    if (rank == nvar) return("full")
  }
  stop(sprintf(paste0("'rank' must be 1 (two curves along one learned direction) or \"full\" ",
                      "(a curve per covariate; or %d, the number of covariates)"), nvar),
       call. = FALSE)
}

# The first run of the corner model's until = "converged" when nsweep is
# not given, half of it burn-in: its block (23 coordinates at two
# covariates, 51 at six) learns its covariance in the burn-in, which a first
# run of 4,000 sweeps leaves too short at six covariates (shape, n = 1000:
# R-hat 1.096 at the cap of 40,000 sweeps, against 1.007 at 36,980 from a
# first run of 20,000; bench/rank.md).
full_rank_first_run <- 20000L

is_full_rank <- function(fit) identical(fit$rank$rank, "full")

# The simplex of the covariates on the internal scale: their ranges and the
# a coordinate of each corner's curve.
corner_design <- function(Xs) {
  lower <- apply(Xs, 2L, min)
  upper <- apply(Xs, 2L, max)
  K <- ncol(Xs)
  list(lower = unname(lower), upper = unname(upper), ncorner = K + 1L,
       acorner = seq(0, K) / K)
}

# What the corner chains read beside the data: the simplex, the corner
# weights of the rows of Xs (internal scale) and the block moves per sweep.
corner_setup <- function(design, Xs, plan)
  list(design = design, weights = corner_weights(design, Xs), nblock = max(1L, plan$block))

# Corner weights of the rows of Xs (internal scale): nrow x (K + 1).
corner_weights <- function(design, Xs) {
  K <- length(design$lower)
  z <- (Xs - rep(design$lower, each = nrow(Xs))) /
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
  nvar <- K1 - 1L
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
  for (i in seq_along(tau)) {
    D <- A[-1L, , i, drop = FALSE] - rep(A[1L, , i], each = nvar)
    D <- matrix(D, nvar, nd) / (nvar * range)
    int[, i] <- d$theta[1L, ] + A[1L, , i] - colSums(D * des$lower)
    slope[, , i] <- bet + D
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
  nvar <- des$ncorner - 1L
  W <- corner_weights(des, Xs)
  qs <- lapply(seq_len(des$ncorner), function(k)
    d$q[(k - 1L) * ng + seq_len(ng), cols, drop = FALSE])
  ws <- lapply(seq_len(des$ncorner), function(k)
    W[, k] * rep(d$theta[1L + nvar + k, cols], each = nrow(Xs)))
  curves_quantile(u, object$base, qs, ws, lam)
}
